/*
 * Declares the registration step that the log module's initialiser calls last.
 */
#pragma once

#include <pybind11/pybind11.h>

namespace zimra_log {
void register_held(pybind11::module_ &m);
} // namespace zimra_log
