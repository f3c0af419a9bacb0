#pragma once

#include <pybind11/pybind11.h>

namespace zimra_cli {
namespace py = pybind11;

// Command handlers, before the companion decorators wrap them.
void login(py::object args);
void logout(py::object args);
void set_project(py::object args);
void setup(py::object args);
void install_algorithm(py::object args);
void list_running_algorithms(py::object args);
void list_(py::object args);
void remove_algorithm(py::object args);
void kill_algorithm(py::object args);
void connect(py::object args);
void unregister(py::object args);
void translate(py::object args);

// One line on standard output through the interpreter's print.
void print_line(const py::object &text);
void print_line(const char *text = "");
// The text form a value takes in an f-string.
py::str formatted(const py::object &value);
// Tells the console command how the command ended: "failed" or "cancelled".
void record_outcome(const char *how);
bool is_keyboard_interrupt(const py::error_already_set &err);
// Ends the process as the parser ends a command line it refuses: the
// command's usage and "zimra <command>: error: <message>" on standard error,
// status 2.
void usage_error(const char *command, const py::object &message);

// Warnings: the standard library's filter from the module's import on,
// shutup's silence from the dispatch of a command on.
void silence_warnings_until_dispatch();
void silence_warnings_for_command();

void print_title();
void print_help(py::object parser);

void register_help(py::module_ &m);
void register_handlers(py::module_ &m);
void register_main(py::module_ &m);
bool version_gate_passes();
} // namespace zimra_cli
