// zimra.__internal.utils.log: the system's console message lines and the
// operating-system-safe spinner.
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/module.hpp>

#include "held.hpp"
#include "lines.hpp"
#include "spinner.hpp"

namespace py = pybind11;

ZIMRA_MODULE(log, m) {
    zrt::imports(m, {
        // Terminal colours are set up on import, and the colour table below
        // reads Fore.
        {"init", "colorama:init", zrt::eager},
        {"Fore", "colorama:Fore", zrt::eager},
        {"Style", "colorama:Style", zrt::eager},
        {"system", "zimra.__internal.utils.system"},
        {"yaspin", "yaspin:yaspin"},
        {"Spinners", "yaspin.spinners:Spinners"},
        {"time", "time"},
    });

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
    zimra_log::register_held(m);
}
