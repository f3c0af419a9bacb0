/*
 * Declares the entry point that adds the profile functions to a module.
 */
#pragma once

#include <pybind11/pybind11.h>

namespace zimra_profile {
void register_profile(pybind11::module_ &m);
} // namespace zimra_profile
