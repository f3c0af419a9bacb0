// The shared native runtime, compiled into every zimra extension module.
//
//   ZIMRA_MODULE(operations, m) { m.def(...); }
//
// declares the module and records it for zrt::global() lookups.
#pragma once

#include <pybind11/pybind11.h>

#include "arguments.hpp"
#include "coro.hpp"
#include "errors.hpp"
#include "login.hpp"
#include "lookup.hpp"
#include "posix.hpp"
#include "pyclass.hpp"
#include "python.hpp"
#include "retry.hpp"
#include "wait.hpp"

namespace zrt::detail {
inline void init_module(pybind11::module_ &m) { register_module(m); }
} // namespace zrt::detail

#define ZIMRA_MODULE(name, variable)                                                          \
    static void zimra_module_body_##name(pybind11::module_ &);                               \
    PYBIND11_MODULE(name, variable) {                                                         \
        ::zrt::detail::init_module(variable);                                                 \
        zimra_module_body_##name(variable);                                                   \
    }                                                                                         \
    static void zimra_module_body_##name(pybind11::module_ &variable)
