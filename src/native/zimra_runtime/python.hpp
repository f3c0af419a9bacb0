// Small pieces of Python semantics that C++ code needs to reproduce exactly.
#pragma once

#include <pybind11/pybind11.h>

#include <type_traits>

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

// format(value, spec): what an f-string field "{value:spec}" writes.
inline py::str format(py::handle value, const char *spec = "") {
    py::str spec_text(spec);
    PyObject *text = PyObject_Format(value.ptr(), spec_text.ptr());
    if (text == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(text);
}

// `with contextlib.closing(resource): return use(resource)`: close() runs
// however `use` ends; a close() that fails after a failure of `use` is what
// escapes, as it would out of __exit__.
template <typename Use>
auto closing(py::object resource, Use &&use) -> decltype(use(resource)) {
    auto close_after_failure = [&](auto &&run) -> decltype(run()) {
        try {
            return run();
        } catch (...) {
            resource.attr("close")();
            throw;
        }
    };
    if constexpr (std::is_void_v<decltype(use(resource))>) {
        close_after_failure([&] { use(resource); });
        resource.attr("close")();
    } else {
        auto value = close_after_failure([&] { return use(resource); });
        resource.attr("close")();
        return value;
    }
}

} // namespace zrt
