/*
 * Declares the single call that adds the client class to a module.
 */
#pragma once

#include <pybind11/pybind11.h>

namespace zimra_websocket {
void register_client(pybind11::module_ &m);
} // namespace zimra_websocket
