// Argument binding for functions whose arguments are secrets.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <vector>

namespace zrt {
namespace py = pybind11;

namespace detail {

[[noreturn]] inline void type_error(const std::string &message) {
    throw py::type_error(message);
}

inline std::string quoted(const char *name) { return std::string("'") + name + "'"; }

inline std::string positional_count(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " positional argument" : " positional arguments");
}

} // namespace detail

// One parameter of a bound function; without a default it is required.
struct Parameter {
    const char *name;
    py::object default_value = py::object();
};

// Binds `args` and `kwargs` to `parameters` the way a Python
// `def function(a, b=default, ...)` would. Errors name parameters, never
// values: functions that take passwords and tokens use it, and a TypeError
// message ends up on the console through the command line's error reporting.
// `counted_before` is how many positional parameters Python would count ahead
// of these in its messages (1 for `self`).
inline std::vector<py::object> bind_arguments(const std::string &function,
                                              const std::vector<Parameter> &parameters,
                                              const py::args &args, const py::kwargs &kwargs,
                                              std::size_t counted_before = 0) {
    const std::string prefix = function + "() ";
    const std::size_t given = args.size();
    if (given > parameters.size()) {
        std::size_t required = 0;
        for (const Parameter &parameter : parameters) {
            if (!parameter.default_value) {
                ++required;
            }
        }
        std::size_t most = parameters.size() + counted_before;
        std::size_t least = required + counted_before;
        std::string takes = least == most ? detail::positional_count(most)
                                          : "from " + std::to_string(least) + " to " +
                                                detail::positional_count(most);
        std::size_t shown = given + counted_before;
        detail::type_error(prefix + "takes " + takes + " but " + std::to_string(shown) +
                           (shown == 1 ? " was given" : " were given"));
    }

    std::vector<py::object> bound(parameters.size());
    for (std::size_t i = 0; i < given; ++i) {
        bound[i] = args[i];
    }
    for (auto item : kwargs) {
        std::string key = py::str(item.first);
        std::size_t index = parameters.size();
        for (std::size_t i = 0; i < parameters.size(); ++i) {
            if (key == parameters[i].name) {
                index = i;
                break;
            }
        }
        if (index == parameters.size()) {
            detail::type_error(prefix + "got an unexpected keyword argument '" + key + "'");
        }
        if (bound[index]) {
            detail::type_error(prefix + "got multiple values for argument '" + key + "'");
        }
        bound[index] = py::reinterpret_borrow<py::object>(item.second);
    }

    std::vector<const char *> missing;
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        if (!bound[i]) {
            if (parameters[i].default_value) {
                bound[i] = parameters[i].default_value;
            } else {
                missing.push_back(parameters[i].name);
            }
        }
    }
    if (!missing.empty()) {
        // Python's own wording: 'a', 'a' and 'b', 'a', 'b', and 'c'.
        std::string listed;
        for (std::size_t i = 0; i < missing.size(); ++i) {
            if (i > 0) {
                listed += (i + 1 == missing.size()) ? (missing.size() > 2 ? ", and " : " and ") : ", ";
            }
            listed += detail::quoted(missing[i]);
        }
        detail::type_error(prefix + "missing " + std::to_string(missing.size()) + " required " +
                           (missing.size() == 1 ? "positional argument: " : "positional arguments: ") +
                           listed);
    }
    return bound;
}

// The same for a function whose parameters are all required.
inline std::vector<py::object> bind_arguments(const char *function,
                                              const std::vector<const char *> &names,
                                              const py::args &args, const py::kwargs &kwargs) {
    std::vector<Parameter> parameters;
    for (const char *name : names) {
        parameters.push_back({name});
    }
    return bind_arguments(std::string(function), parameters, args, kwargs);
}

} // namespace zrt
