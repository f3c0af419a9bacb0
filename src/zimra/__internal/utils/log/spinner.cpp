// OSSafeSpinner: a yaspin spinner beside a message, or plain message lines
// on Windows, where the animation is not drawn.
#include "spinner.hpp"

#include "line_text.hpp"

#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/pyclass.hpp>

namespace zimra_log {
namespace {

void init(py::object self, py::object text, py::object success_text, py::object color) {
    self.attr("text") = text;
    self.attr("success_text") = success_text;
    self.attr("not_in_windows") = not_in_windows();
    if (!truthy(self.attr("not_in_windows"))) {
        return;
    }
    // Remote mode, prompt and time are taken now: the spinner keeps the
    // text it was made with, whenever it starts.
    py::object style = zrt::global("Style");
    py::object fore = zrt::global("Fore");
    py::str spinner_text;
    if (truthy(zrt::global("from_remote"))) {
        py::object stamp = time_stamp();
        spinner_text = join_items({py::str("["), stamp, py::str("]"), style.attr("BRIGHT"),
                                   fore.attr("CYAN"), py::str(" "), zrt::global("PROMPT"),
                                   py::str(" "), style.attr("RESET_ALL"), text});
    } else {
        spinner_text = join_items({style.attr("BRIGHT"), fore.attr("CYAN"), zrt::global("PROMPT"),
                                   style.attr("RESET_ALL"), py::str(" "), text});
    }
    py::object point = zrt::global("Spinners").attr("point");
    self.attr("sp") =
        zrt::global("yaspin")(point, py::arg("text") = spinner_text, py::arg("side") = "right");
    self.attr("sp").attr("color") = color;
}

void start(py::object self) {
    if (truthy(self.attr("not_in_windows"))) {
        self.attr("sp").attr("start")();
        return;
    }
    zrt::global("info")(join_items({self.attr("text"), py::str("...")}));
}

void stop(py::object self) {
    if (truthy(self.attr("not_in_windows"))) {
        self.attr("sp").attr("stop")();
    }
}

void ok(py::object self) {
    if (truthy(self.attr("not_in_windows"))) {
        // The bare tick: the spinner package colours its own frames.
        self.attr("sp").attr("ok")(py::str("\u2713"));
        return;
    }
    zrt::global("info")(self.attr("success_text"));
}

} // namespace

void register_spinner(py::module_ &m) {
    zrt::PyClass spinner(m, "OSSafeSpinner");
    spinner.def("__init__", &init, py::arg("text"), py::arg("success_text"), py::arg("color"))
        .def("start", &start)
        .def("stop", &stop)
        .def("ok", &ok);
}

} // namespace zimra_log
