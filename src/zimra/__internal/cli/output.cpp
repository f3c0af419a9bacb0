/*
 * Prints through Python's own print, fetched from builtins at each call, so output follows
 * whatever sys.stdout is at that moment.
 */
#include "cli.hpp"

#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/python.hpp>

namespace zimra_cli {

void print_line(const py::object &text) { py::module_::import("builtins").attr("print")(text); }

void print_line(const char *text) { print_line(py::str(text)); }

py::str formatted(const py::object &value) { return zrt::format(value); }

// how is an attribute name looked up on outcome, so a misspelt one fails only when this runs.
void record_outcome(const char *how) { zrt::global("outcome").attr(how)(); }

bool is_keyboard_interrupt(const py::error_already_set &err) {
    return err.matches(PyExc_KeyboardInterrupt);
}

} // namespace zimra_cli
