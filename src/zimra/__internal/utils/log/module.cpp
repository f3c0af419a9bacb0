// zimra.__internal.utils.log: the system's console message lines and the
// operating-system-safe spinner.
#include <zimra_runtime/runtime.hpp>

#include "lines.hpp"
#include "spinner.hpp"

namespace py = pybind11;

ZIMRA_MODULE(log, m) {
    py::module_ colorama = zrt::import("colorama");
    m.attr("init") = colorama.attr("init");
    m.attr("Fore") = colorama.attr("Fore");
    m.attr("Style") = colorama.attr("Style");
    m.attr("system") = zrt::import("zimra.__internal.utils.system");
    m.attr("yaspin") = zrt::lookup("yaspin", "yaspin");
    m.attr("Spinners") = zrt::lookup("yaspin.spinners", "Spinners");
    m.attr("time") = zrt::import("time");

    // Once per process: on a terminal that cannot show the colour codes they
    // are converted or stripped from then on.
    m.attr("init")();

    m.attr("enabled") = py::bool_(true);
    m.attr("from_remote") = py::bool_(false);
    m.attr("PROMPT") = py::str("[zimra]");
    py::object fore = m.attr("Fore");
    py::dict colors;
    colors[""] = fore.attr("RESET");
    colors["white"] = fore.attr("WHITE");
    colors["yellow"] = fore.attr("YELLOW");
    colors["cyan"] = fore.attr("CYAN");
    colors["blue"] = fore.attr("BLUE");
    colors["green"] = fore.attr("GREEN");
    colors["red"] = fore.attr("RED");
    colors["magenta"] = fore.attr("MAGENTA");
    m.attr("COLORS") = colors;

    zimra_log::register_lines(m);
    zimra_log::register_spinner(m);
}
