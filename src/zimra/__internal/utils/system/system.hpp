// Shared declarations of the host system utilities module.
#pragma once

#include <pybind11/pybind11.h>

namespace zimra_system {
namespace py = pybind11;

void register_paths(py::module_ &m);
void register_machine(py::module_ &m);
void register_commands(py::module_ &m);
void register_files(py::module_ &m);
void register_environment(py::module_ &m);

// `value` as one word of a command line for the host's shell: unchanged when
// it holds nothing the shell would read specially, quoted otherwise.
py::str shell_quote(py::handle value);

} // namespace zimra_system
