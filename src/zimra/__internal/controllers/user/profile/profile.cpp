/*
 * Moves the user's profile from the connector to the profile holder and tells whether the holder
 * is filled. The connector's answer is unpacked completely before the first setter runs, so an
 * answer of the wrong length leaves the holder as it was. Both functions fetch the holder by name
 * on each call and keep no state here.
 */
#include "profile.hpp"

#include <zimra_runtime/lookup.hpp>

#include <array>

namespace py = pybind11;

namespace zimra_profile {
namespace {

// `user_id, plan_name, error_logging = result`, with Python's own errors: all
// three items are taken before any of them is stored.
std::array<py::object, 3> unpack_three(const py::object &result) {
    PyObject *raw = PyObject_GetIter(result.ptr());
    if (raw == nullptr) {
        // Only a TypeError is reworded; any other failure to get an iterator reaches the caller
        // unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            throw py::type_error(std::string("cannot unpack non-iterable ") +
                                 Py_TYPE(result.ptr())->tp_name + " object");
        }
        throw py::error_already_set();
    }
    // PyObject_GetIter returns a new reference, so it is taken over without adding another.
    py::object iterator = py::reinterpret_steal<py::object>(raw);
    std::array<py::object, 3> items;
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyObject *next = PyIter_Next(iterator.ptr());
        if (next == nullptr) {
            // A null result means either the end or a failure, and only the error indicator tells
            // them apart. An answer of two items ends at i = 2 and reports "got 2".
            if (PyErr_Occurred()) {
                throw py::error_already_set();
            }
            throw py::value_error("not enough values to unpack (expected 3, got " +
                                  std::to_string(i) + ")");
        }
        items[i] = py::reinterpret_steal<py::object>(next);
    }
    // Asks for a fourth item to prove that there is none. An extra one is a new reference and must
    // be released by hand before the throw.
    PyObject *extra = PyIter_Next(iterator.ptr());
    if (extra != nullptr) {
        Py_DECREF(extra);
        throw py::value_error("too many values to unpack (expected 3)");
    }
    if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return items;
}

py::object get_and_save() {
    auto [user_id, plan_name, error_logging] =
        unpack_three(zrt::global("user_profile").attr("get")());
    py::object holder = zrt::global("user_profile_data");
    holder.attr("set_id")(user_id);
    holder.attr("set_plan_name")(plan_name);
    holder.attr("set_error_logging")(error_logging);
    // Returns the holder itself, not the connector's answer.
    return holder;
}

bool is_loaded() {
    py::object holder = zrt::global("user_profile_data");
    // All three are read first, so a holder missing one of them fails instead
    // of passing for "not loaded".
    py::object user_id = holder.attr("user_id");
    py::object plan_name = holder.attr("plan_name");
    py::object error_logging = holder.attr("error_logging");
    // Only None means "not loaded": an error_logging of False still counts as a value.
    return !(user_id.is_none() || plan_name.is_none() || error_logging.is_none());
}

} // namespace

void register_profile(py::module_ &m) {
    m.def("get_and_save", &get_and_save,
          "Fetches the user's profile and hands it to the profile holder, which is returned.");
    m.def("is_loaded", &is_loaded, "True when the profile holder has all three values.");
}

} // namespace zimra_profile
