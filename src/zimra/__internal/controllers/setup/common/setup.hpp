/*
 * Declares the entry point that adds the setup functions to a module.
 */
#pragma once

#include <pybind11/pybind11.h>

namespace zimra_setup {
void register_setup(pybind11::module_ &m);
} // namespace zimra_setup
