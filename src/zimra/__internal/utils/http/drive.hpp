/*
 * Adds the Drive download and its host setting to a module.
 */
#pragma once

#include <pybind11/pybind11.h>

namespace zimra_http {
// The caller must hold the GIL.
void register_drive(pybind11::module_ &m);
} // namespace zimra_http
