// Message lines: plain, error, time-stamped, custom-labelled and success
// lines, and the two switches that govern them.
#include "lines.hpp"

#include "line_text.hpp"

#include <zimra_runtime/lookup.hpp>

namespace zimra_log {
namespace {

// The switches and helpers are module attributes read at each call, so a
// caller (or a test) rebinding one changes the very next line.

void info(py::object text, py::object start) {
    if (!truthy(zrt::global("enabled"))) {
        return;
    }
    if (truthy(zrt::global("from_remote"))) {
        zrt::global("dated")(text, start);
        return;
    }
    py::object style = zrt::global("Style");
    py::object fore = zrt::global("Fore");
    print_line(join_items({start, style.attr("BRIGHT"), fore.attr("CYAN"), zrt::global("PROMPT"),
                           style.attr("RESET_ALL"), py::str(" "), text}));
}

void error(py::object text, py::object start) {
    if (truthy(zrt::global("from_remote"))) {
        zrt::global("dated_error")(text, start);
        return;
    }
    py::object style = zrt::global("Style");
    py::object fore = zrt::global("Fore");
    // BRIGHT stays on through "ERROR:" so the label reads bright red.
    print_line(join_items({start, style.attr("BRIGHT"), fore.attr("CYAN"), zrt::global("PROMPT"),
                           py::str(" "), fore.attr("RED"), py::str("ERROR:"),
                           style.attr("RESET_ALL"), py::str(" "), text}));
}

void dated(py::object text, py::object start) {
    py::object stamp = time_stamp();
    py::object style = zrt::global("Style");
    py::object fore = zrt::global("Fore");
    print_line(join_items({start, py::str("["), stamp, py::str("]"), style.attr("BRIGHT"),
                           fore.attr("CYAN"), py::str(" "), zrt::global("PROMPT"),
                           style.attr("RESET_ALL"), py::str(" "), text}));
}

void dated_error(py::object text, py::object start) {
    py::object stamp = time_stamp();
    py::object style = zrt::global("Style");
    py::object fore = zrt::global("Fore");
    print_line(join_items({start, py::str("["), stamp, py::str("]"), style.attr("BRIGHT"),
                           fore.attr("CYAN"), py::str(" "), zrt::global("PROMPT"), py::str(" "),
                           fore.attr("RED"), py::str("ERROR:"), style.attr("RESET_ALL"),
                           py::str(" "), text}));
}

void custom(py::object label, py::object text, py::object start, py::object label_color,
            py::object text_color) {
    // Both colours are resolved first: an unknown name raises KeyError
    // before any part of the line reaches the console.
    py::object colors = zrt::global("COLORS");
    py::object label_code = colors[label_color];
    py::object text_code = colors[text_color];
    py::object style = zrt::global("Style");
    // One reset at the very end: the text stays bright too.
    print_line(join_items({start, style.attr("BRIGHT"), label_code, label, text_code, py::str(" "),
                           text, style.attr("RESET_ALL")}));
}

py::object get_success_tick() {
    if (truthy(not_in_windows())) {
        py::object fore = zrt::global("Fore");
        py::object style = zrt::global("Style");
        return join_items({fore.attr("GREEN"), py::str("\u2713"), style.attr("RESET_ALL")});
    }
    // Windows lines end without a tick.
    return py::str("");
}

void success(py::object text) {
    py::str formatted = join_items({text});
    py::object tick = zrt::global("__get_success_tick")();
    zrt::global("info")(join_items({formatted, py::str(" "), tick}));
}

void enable() { zrt::this_module().attr("enabled") = py::bool_(true); }

void disable() { zrt::this_module().attr("enabled") = py::bool_(false); }

void set_from_remote(py::object value) { zrt::this_module().attr("from_remote") = value; }

} // namespace

void register_lines(py::module_ &m) {
    py::str empty("");
    m.def("info", &info, py::arg("text"), py::arg("start") = empty);
    m.def("error", &error, py::arg("text"), py::arg("start") = empty);
    m.def("dated", &dated, py::arg("text"), py::arg("start") = empty);
    m.def("dated_error", &dated_error, py::arg("text"), py::arg("start") = empty);
    m.def("custom", &custom, py::arg("label"), py::arg("text"), py::arg("start") = empty,
          py::arg("label_color") = py::str("yellow"), py::arg("text_color") = empty);
    m.def("success", &success, py::arg("text"));
    m.def("__get_success_tick", &get_success_tick);
    m.def("enable", &enable);
    m.def("disable", &disable);
    m.def("set_from_remote", &set_from_remote, py::arg("value"));
}

} // namespace zimra_log
