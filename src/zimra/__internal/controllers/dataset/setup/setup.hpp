// Shared by the concerns of zimra.__internal.controllers.dataset.setup.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>

namespace zimra_dataset_setup {
namespace py = pybind11;

void register_state(py::module_ &m);
void register_configuration(py::module_ &m);
void register_translator(py::module_ &m);
void register_folders(py::module_ &m);
void register_installer(py::module_ &m);

// Imports those of `modules` that nobody has imported yet on a worker thread
// (libraries.cpp). Returns the future to await before their first use, or
// None when they are all there. Called on the loop's thread.
py::object import_off_loop(std::initializer_list<const char *> modules);

// A Python text as UTF-8 bytes (surrogate escapes kept as the file system's
// own bytes, as os.fsencode does).
std::string to_native_path(py::handle text);

// Raises the OSError that `error` makes (PermissionError for EACCES...) with
// `message` for its text, worded as the other lines are: what could not be
// done, the path, the system's words for the cause. The errno stays on it
// for callers that look at it.
[[noreturn]] void raise_worded_os_error(int error, py::handle message);

// repr(value) for a message that quotes a value of the input: a line's worth
// at most, its middle left out the way a path too long to show is.
py::str quoted(py::handle value);

} // namespace zimra_dataset_setup
