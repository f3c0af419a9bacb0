// Building and writing one console line, the way an f-string and a
// `print(..., flush=True)` would in Python code.
#pragma once

#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/python.hpp>

#include <initializer_list>

namespace zimra_log {
namespace py = pybind11;

// The items formatted as `format(item, "")` does, in order, then joined.
// Every item is formatted before anything is written, so a value that cannot
// be formatted leaves the console untouched.
inline py::str join_items(std::initializer_list<py::handle> items) {
    py::list parts;
    for (py::handle item : items) {
        parts.append(zrt::format(item));
    }
    return py::str("").attr("join")(parts);
}

using zrt::truthy;

// `print(line, flush=True)` with whatever `print` the module sees now: a
// module-level `print` shadows the built-in, as it would for Python code.
inline void print_line(py::handle line) {
    py::object print = zrt::global_or("print", zrt::lookup("builtins", "print"));
    print(line, py::arg("flush") = true);
}

// Local time now, as "YYYY-MM-DD HH:MM:SS", from the module's `time`.
inline py::object time_stamp() {
    return zrt::global("time").attr("strftime")("%Y-%m-%d %H:%M:%S");
}

// `system.get_os_name() != "Windows"`, asked at every call; the result of
// the comparison itself, as Python would hold it.
inline py::object not_in_windows() {
    py::object name = zrt::global("system").attr("get_os_name")();
    py::str windows("Windows");
    PyObject *differs = PyObject_RichCompare(name.ptr(), windows.ptr(), Py_NE);
    if (differs == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(differs);
}

} // namespace zimra_log
