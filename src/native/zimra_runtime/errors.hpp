// Python exceptions seen from C++: fetching one as a value, setting it again,
// and raising a module's own exception "inside" the handling of another.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <string>

namespace zrt {
namespace py = pybind11;

// Takes the pending Python error as one exception instance whose
// __traceback__ carries the traceback. Returns an empty object if none is set.
inline py::object fetch_error() {
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    if (type == nullptr) {
        return py::object();
    }
    PyErr_NormalizeException(&type, &value, &trace);
    if (trace != nullptr) {
        PyException_SetTraceback(value, trace);
        Py_DECREF(trace);
    }
    Py_XDECREF(type);
    return py::reinterpret_steal<py::object>(value);
}

// Makes `exc` the pending Python error again, traceback included, with no
// implicit chaining (PyErr_SetObject would overwrite __context__).
inline void restore_error(py::handle exc) {
    PyObject *value = exc.ptr();
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(value));
    PyObject *trace = PyException_GetTraceback(value);
    Py_INCREF(type);
    Py_INCREF(value);
    PyErr_Restore(type, value, trace);
}

// The exception instance behind a caught error_already_set, with its
// traceback attached. Does not consume the error (restore() may be called once
// only, and the catcher may still rethrow).
inline py::object exception_of(const py::error_already_set &err) {
    py::object value = err.value();
    PyObject *attached = PyException_GetTraceback(value.ptr());
    if (attached != nullptr) {
        Py_DECREF(attached);
    } else if (err.trace()) {
        PyException_SetTraceback(value.ptr(), err.trace().ptr());
    }
    return value;
}

// Converts the C++ exception currently being handled (call inside a catch
// block) into a Python exception instance, using pybind11's translators for
// anything that is not already a Python error.
inline py::object current_exception_as_python() {
    try {
        throw;
    } catch (const py::error_already_set &err) {
        return exception_of(err);
    } catch (...) {
        py::detail::try_translate_exceptions();
        return fetch_error();
    }
}

// Sets the Python error for the C++ exception currently being handled; for
// code that returns to C callers (slots, the coroutine driver).
inline void set_error_from_current_exception() {
    py::object exc = current_exception_as_python();
    restore_error(exc);
}

// Raises `cls(args...)` with `context` as its __context__, the way a Python
// `raise` inside `except` would (the caught error is context, not cause).
template <typename... Args>
[[noreturn]] void raise_with_context(py::handle cls, py::handle context, Args &&...args) {
    py::object exc = cls(std::forward<Args>(args)...);
    if (context) {
        PyException_SetContext(exc.ptr(), context.inc_ref().ptr());
    }
    restore_error(exc);
    throw py::error_already_set();
}

// Runs `body`; any failure at all (Python errors, KeyboardInterrupt and
// C++ exceptions included) is replaced by `cls(args...)` whose __context__ is
// the original failure. `cls` is resolved by the caller, typically through a
// call-time lookup so that tests can patch it.
template <typename Body, typename... Args>
auto guarded(Body &&body, py::handle cls, Args &&...args) -> decltype(body()) {
    try {
        return body();
    } catch (...) {
        py::object caught = current_exception_as_python();
        raise_with_context(cls, caught, std::forward<Args>(args)...);
    }
}

// True when the caught error is an instance of `cls` (a Python class).
inline bool error_is(const py::error_already_set &err, py::handle cls) {
    return PyErr_GivenExceptionMatches(err.type().ptr(), cls.ptr()) != 0;
}

} // namespace zrt
