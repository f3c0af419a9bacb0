// The console prompt: a bright cyan "[*]", the label and a colon, with the
// answer typed in bright cyan (left on afterwards).
#include "operations.hpp"

#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/python.hpp>

namespace zimra_io_operations {
namespace {

py::object get_console_input(py::object label, py::object type_) {
    py::object style = zrt::global("Style");
    py::object fore = zrt::global("Fore");
    py::str prompt = join_text({style.attr("BRIGHT"), fore.attr("CYAN"), py::str("[*]"),
                                style.attr("RESET_ALL"), py::str(" "),
                                zrt::format(label), py::str(": "),
                                style.attr("BRIGHT"), fore.attr("CYAN")});
    if (type_.equal(py::str("text"))) {
        return builtin("input")(prompt);
    }
    if (type_.equal(py::str("password"))) {
        return zrt::global("getpass")(py::arg("prompt") = prompt);
    }
    return py::none();
}

} // namespace

void register_console(py::module_ &m) {
    m.def("get_console_input", &get_console_input, py::arg("label"),
          py::arg("type_") = py::str("text"));
}

} // namespace zimra_io_operations
