/*
 * Declares the entry point that adds the account functions to a module.
 */
#pragma once

#include <pybind11/pybind11.h>

namespace zimra_authentication {
void register_accounts(pybind11::module_ &m);
} // namespace zimra_authentication
