// Shared declarations of the algorithm container module.
#pragma once

#include <pybind11/pybind11.h>

namespace zimra_container {
namespace py = pybind11;

void register_listing(py::module_ &m);
void register_killing(py::module_ &m);
void register_running(py::module_ &m);

} // namespace zimra_container
