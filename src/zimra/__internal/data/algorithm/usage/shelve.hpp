/*
 * Declares one registration hook that takes the Python module by reference.
 */
#pragma once

#include <pybind11/pybind11.h>

namespace zimra_usage {
void register_shelve(pybind11::module_ &m);
}
