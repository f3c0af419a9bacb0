/*
 * Declares the hook that adds the error-raising function, its message reader and SUPPORT_EMAIL.
 */
#pragma once

#include <pybind11/pybind11.h>

namespace zimra_errors {
void register_mapping(pybind11::module_ &m);
} // namespace zimra_errors
