/*
 * Declares the hook that binds the account functions to their module.
 */
#pragma once

#include <pybind11/pybind11.h>

namespace zimra_accounts {
void register_store(pybind11::module_ &m);
}
