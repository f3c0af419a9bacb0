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

// Binds `args` and `kwargs` to `names` the way a Python `def name(*names)`
// would, every parameter required. Errors name parameters, never values:
// functions that take passwords and tokens use it, and a TypeError message
// ends up on the console through the command line's error reporting.
inline std::vector<py::object> bind_arguments(const char *function,
                                              const std::vector<const char *> &names,
                                              const py::args &args, const py::kwargs &kwargs) {
    const std::string prefix = std::string(function) + "() ";
    const std::size_t given = args.size();
    if (given > names.size()) {
        detail::type_error(prefix + "takes " + detail::positional_count(names.size()) + " but " +
                   std::to_string(given) + (given == 1 ? " was given" : " were given"));
    }

    std::vector<py::object> bound(names.size());
    for (std::size_t i = 0; i < given; ++i) {
        bound[i] = args[i];
    }
    for (auto item : kwargs) {
        std::string key = py::str(item.first);
        std::size_t index = names.size();
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (key == names[i]) {
                index = i;
                break;
            }
        }
        if (index == names.size()) {
            detail::type_error(prefix + "got an unexpected keyword argument '" + key + "'");
        }
        if (bound[index]) {
            detail::type_error(prefix + "got multiple values for argument '" + key + "'");
        }
        bound[index] = py::reinterpret_borrow<py::object>(item.second);
    }

    std::vector<const char *> missing;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!bound[i]) {
            missing.push_back(names[i]);
        }
    }
    if (!missing.empty()) {
        // Python's own wording: 'a', 'a' and 'b', 'a', 'b' and 'c'.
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

} // namespace zrt
