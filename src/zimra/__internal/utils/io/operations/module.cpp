// zimra.__internal.utils.io.operations: file and folder operations, data
// files and the console prompt.
#include <zimra_runtime/runtime.hpp>

#include "operations.hpp"

namespace py = pybind11;

ZIMRA_MODULE(operations, m) {
    // The companion exceptions module sits beside this one in its package.
    py::str package = m.attr("__name__").attr("rpartition")(".")[py::int_(0)];
    m.attr("exceptions") = zrt::import("importlib").attr("import_module")(".exceptions", package);
    m.attr("os") = zrt::import("os");
    m.attr("json") = zrt::import("json");
    m.attr("yaml") = zrt::import("yaml");
    m.attr("shelve") = zrt::import("shelve");
    m.attr("getpass") = zrt::lookup("getpass", "getpass");
    py::module_ colorama = zrt::import("colorama");
    m.attr("Fore") = colorama.attr("Fore");
    m.attr("Style") = colorama.attr("Style");
    m.attr("shutil") = zrt::import("shutil");

    zimra_io_operations::register_files(m);
    zimra_io_operations::register_archives(m);
    zimra_io_operations::register_data_files(m);
    zimra_io_operations::register_chunks(m);
    zimra_io_operations::register_console(m);
}
