// Shared declarations of the algorithm image module.
#pragma once

#include <pybind11/pybind11.h>

namespace zimra_image {
namespace py = pybind11;

void register_images(py::module_ &m);
void register_loading(py::module_ &m);

} // namespace zimra_image
