// Small pieces of Python semantics that C++ code needs to reproduce exactly.
#pragma once

#include <pybind11/pybind11.h>

namespace zrt {
namespace py = pybind11;

// bool(value): Python's truth test, raising whatever __bool__/__len__ raise.
inline bool truthy(py::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) {
        throw py::error_already_set();
    }
    return result != 0;
}

// False under `python -O`, where `assert` statements are skipped: checks that
// stand for an `assert` test this first and then ask nothing at all.
inline bool assertions_enabled() {
    return py::module_::import("sys").attr("flags").attr("optimize").cast<long>() == 0;
}

// Raises AssertionError(message), as a failing `assert cond, message` does.
[[noreturn]] inline void raise_assertion(const char *message) {
    PyErr_SetString(PyExc_AssertionError, message);
    throw py::error_already_set();
}

} // namespace zrt
