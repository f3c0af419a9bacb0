/*
 * Connects the path queries to a Python module.
 */
#pragma once

#include <pybind11/pybind11.h>

namespace zimra_io_info {
// The queries look up `os` and `imagesize` only when called.
void register_queries(pybind11::module_ &m);
} // namespace zimra_io_info
