// Attribute names made once, for lookups on a hot path:
//
//   using namespace zrt::literals;
//   self.attr("status"_name) = status;      // as self.attr("status"), cheaper
//
// A lookup by a C string makes a new string object each time, hashes it, and
// misses the interpreter's cache of type attributes, which is keyed by the
// name object itself: an instance's attribute is then looked for through
// every class of the type's MRO before its own dictionary. A `_name` literal
// is one interned string, made at its first use (with the GIL) and kept for
// the life of the process.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>

#include "errors.hpp"

namespace zrt {
namespace py = pybind11;

// A string literal as a template argument.
template <std::size_t Size>
struct Literal {
    char text[Size];
    constexpr Literal(const char (&literal)[Size]) { std::copy_n(literal, Size, text); }
};

// The interned string object of `text`.
inline PyObject *interned(const char *text) {
    PyObject *name = PyUnicode_InternFromString(text);
    if (name == nullptr) {
        throw py::error_already_set();
    }
    return name;
}

namespace literals {

template <Literal Text>
py::handle operator""_name() {
    static PyObject *const name = interned(Text.text);
    return name;
}

} // namespace literals
} // namespace zrt
