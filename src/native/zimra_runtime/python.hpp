// Small pieces of Python semantics that C++ code needs to reproduce exactly.
#pragma once

#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include <stdexcept>

#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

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

// os.fsdecode(bytes) without a call into Python: the file system's bytes as
// text, those its encoding can't take as lone surrogates (the bytes come
// back from fsencode as they were).
inline py::str fsdecode(std::string_view native) {
    PyObject *text = PyUnicode_DecodeFSDefaultAndSize(native.data(), static_cast<Py_ssize_t>(native.size()));
    if (text == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(text);
}

// A call site with keyword arguments, made the way the interpreter makes
// one: positional values then keyword values in one vector, and the names
// in a tuple built once. pybind11's own keyword calls build a dict per call.
//   static const zrt::Keywords options{"retry", "md5"};
//   options.call(function, {url, path}, {py::bool_(true), md5});
// Make it with the GIL held; it lives as long as the process.
class Keywords {
public:
    Keywords(std::initializer_list<const char *> names) {
        names_ = PyTuple_New(static_cast<Py_ssize_t>(names.size()));
        if (names_ == nullptr) {
            throw py::error_already_set();
        }
        Py_ssize_t at = 0;
        for (const char *name : names) {
            PyObject *text = PyUnicode_InternFromString(name);
            if (text == nullptr) {
                throw py::error_already_set();
            }
            PyTuple_SET_ITEM(names_, at++, text);
        }
    }
    Keywords(const Keywords &) = delete;
    Keywords &operator=(const Keywords &) = delete;

    // callable(*positional, **dict(zip(names, values))).
    py::object call(py::handle callable, std::initializer_list<py::handle> positional,
                    std::initializer_list<py::handle> values) const {
        if (static_cast<Py_ssize_t>(values.size()) != PyTuple_GET_SIZE(names_)) {
            throw std::invalid_argument("one value per keyword");
        }
        std::vector<PyObject *> arguments;
        arguments.reserve(positional.size() + values.size());
        for (py::handle value : positional) {
            arguments.push_back(value.ptr());
        }
        for (py::handle value : values) {
            arguments.push_back(value.ptr());
        }
        PyObject *result = PyObject_Vectorcall(callable.ptr(), arguments.data(), positional.size(), names_);
        if (result == nullptr) {
            throw py::error_already_set();
        }
        return py::reinterpret_steal<py::object>(result);
    }

private:
    PyObject *names_ = nullptr; // leaked: static call sites outlive the interpreter's teardown
};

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

// The function `name` that the Python steps `code` define, run once with the
// builtins as their globals. Callers keep it in a static, for the life of the
// process: released at exit, it would outlive the interpreter that owns it.
//
//   static py::object *run = zrt::function_from_steps(steps, "run");
inline py::object *function_from_steps(const char *code, const char *name) {
    py::dict scope;
    scope["__builtins__"] = py::module_::import("builtins");
    py::exec(code, scope);
    return new py::object(scope[name]);
}

} // namespace zrt
