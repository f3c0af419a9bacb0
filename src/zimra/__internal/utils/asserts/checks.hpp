/*
 * Declares the hook that adds the command checks to their module.
 */
#pragma once

#include <pybind11/pybind11.h>

namespace zimra_asserts {
void register_checks(pybind11::module_ &m);
} // namespace zimra_asserts
