// Python exceptions seen from C++: fetching one as a value, setting it again,
// and raising a module's own exception "inside" the handling of another.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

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

// Raises the exception instance `exc` as it is: its traceback and context
// stay, and no implicit chaining happens.
[[noreturn]] inline void raise(py::handle exc) {
    restore_error(exc);
    throw py::error_already_set();
}

// `raise cls(args...)` outside any handler.
template <typename... Args>
[[noreturn]] void raise_new(py::handle cls, Args &&...args) {
    raise(cls(std::forward<Args>(args)...));
}

namespace detail {
// A value given to guarded(): either the value itself or a callable that
// makes it only when the failure happens (Python objects, callable as they
// are, count as values) (a class looked up at raise time,
// a message that costs something to build).
template <typename T>
decltype(auto) resolve(T &&value) {
    if constexpr (std::is_invocable_v<T &> &&
                  !std::is_base_of_v<py::handle, std::remove_cvref_t<T>>) {
        return value();
    } else {
        return std::forward<T>(value);
    }
}
} // namespace detail

// Runs `body`; any failure at all (Python errors, KeyboardInterrupt and
// C++ exceptions included) is replaced by `cls(args...)` whose __context__ is
// the original failure. `cls` and each of `args` may be given as callables,
// which are then called only when raising (a call-time lookup of the class,
// so that tests can patch it; a message built only when needed).
template <typename Body, typename Cls, typename... Args>
auto guarded(Body &&body, Cls &&cls, Args &&...args) -> decltype(body()) {
    try {
        return body();
    } catch (...) {
        py::object caught = current_exception_as_python();
        py::object resolved = detail::resolve(cls);
        raise_with_context(resolved, caught, detail::resolve(args)...);
    }
}

// An ordinary failure: an Exception, not an interrupt (KeyboardInterrupt,
// SystemExit) nor a cancellation (asyncio.CancelledError), which all derive
// from BaseException only. Retry loops and clean-up paths catch only these.
inline bool is_ordinary(const py::error_already_set &err) {
    return PyErr_GivenExceptionMatches(err.type().ptr(), PyExc_Exception) != 0;
}
inline bool is_ordinary(py::handle exc) {
    return PyErr_GivenExceptionMatches(exc.ptr(), PyExc_Exception) != 0;
}

// The exception that `generator.throw(type[, value[, traceback]])` raises
// inside the generator, built the way CPython builds it.
inline py::object thrown_exception(py::handle type, py::handle value, py::handle trace) {
    py::object exc;
    if (PyExceptionInstance_Check(type.ptr())) {
        if (!value.is_none()) {
            throw py::type_error("instance exception may not have a separate value");
        }
        exc = py::reinterpret_borrow<py::object>(type);
    } else if (PyExceptionClass_Check(type.ptr())) {
        if (PyExceptionInstance_Check(value.ptr())) {
            exc = py::reinterpret_borrow<py::object>(value);
        } else if (value.is_none()) {
            exc = py::reinterpret_borrow<py::object>(type)();
        } else if (PyTuple_Check(value.ptr())) {
            exc = py::reinterpret_borrow<py::object>(type)(*py::reinterpret_borrow<py::tuple>(value));
        } else {
            exc = py::reinterpret_borrow<py::object>(type)(value);
        }
    } else {
        throw py::type_error(std::string("exceptions must be classes or instances deriving from "
                                         "BaseException, not ") +
                             Py_TYPE(type.ptr())->tp_name);
    }
    if (!trace.is_none()) {
        if (!PyTraceBack_Check(trace.ptr())) {
            throw py::type_error("throw() third argument must be a traceback object");
        }
        PyException_SetTraceback(exc.ptr(), trace.ptr());
    }
    return exc;
}

// True when the caught error is an instance of `cls` (a Python class).
inline bool error_is(const py::error_already_set &err, py::handle cls) {
    return PyErr_GivenExceptionMatches(err.type().ptr(), cls.ptr()) != 0;
}

// Drops an error that can go no further (a cleanup's, or a callback's whose
// caller takes none), reporting it as unraisable, but never a Ctrl-C. The
// interrupt's handler runs on the main thread as soon as Python code does,
// here too: a KeyboardInterrupt met in such a call is raised again, as if the
// Ctrl-C came now, at the main thread's next check for signals, instead of
// leaving the program to run on as though the user had never pressed it.
inline void discard_as_unraisable(py::error_already_set &err, const char *where) {
    if (error_is(err, PyExc_KeyboardInterrupt)) {
        PyErr_SetInterrupt();
        return;
    }
    err.discard_as_unraisable(where);
}

} // namespace zrt
