// Small pieces of Python semantics that C++ code needs to reproduce exactly.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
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

// os.fsencode(path) as bytes for the system's calls, without a call into
// Python: text in the file system's encoding (lone surrogates back to the
// bytes they stand for), bytes as they are, a path-like object by its
// __fspath__. Raises what os.fsencode raises, and ValueError for a NUL
// inside, which no system call takes.
inline std::string fsencode(py::handle path) {
    PyObject *encoded = nullptr;
    if (PyUnicode_FSConverter(path.ptr(), &encoded) == 0) {
        throw py::error_already_set();
    }
    py::bytes bytes = py::reinterpret_steal<py::bytes>(encoded);
    char *data = nullptr;
    Py_ssize_t size = 0;
    PyBytes_AsStringAndSize(bytes.ptr(), &data, &size);
    return std::string(data, static_cast<std::size_t>(size));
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
