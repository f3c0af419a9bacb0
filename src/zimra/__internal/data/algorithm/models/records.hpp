/*
 * Declares the entry point that adds the record classes to a module.
 */
#pragma once

#include <pybind11/pybind11.h>

namespace zimra_models {
void register_records(pybind11::module_ &m);
}
