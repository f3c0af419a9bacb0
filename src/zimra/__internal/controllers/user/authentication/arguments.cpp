/*
 * Matches call arguments to parameter names by filling one slot per name: positional values first,
 * then keywords, then a search for slots still empty. An empty slot is a null py::object, which is
 * different from Python's None, so passing None counts as giving a value. Each mismatch throws a
 * TypeError built from names and counts alone.
 */
#include "arguments.hpp"

#include <cstddef>

namespace py = pybind11;

namespace zimra_authentication {
namespace {

[[noreturn]] void type_error(const std::string &message) {
    throw py::type_error(message);
}

std::string quoted(const char *name) { return std::string("'") + name + "'"; }

std::string positional_count(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " positional argument" : " positional arguments");
}

} // namespace

std::vector<py::object> bind_arguments(const char *function, const std::vector<const char *> &names,
                                       const py::args &args, const py::kwargs &kwargs) {
    const std::string prefix = std::string(function) + "() ";
    const std::size_t given = args.size();
    if (given > names.size()) {
        // Three values for a two-parameter login read "login() takes 2 positional arguments but 3
        // were given".
        type_error(prefix + "takes " + positional_count(names.size()) + " but " +
                   std::to_string(given) + (given == 1 ? " was given" : " were given"));
    }

    std::vector<py::object> bound(names.size());
    for (std::size_t i = 0; i < given; ++i) {
        bound[i] = args[i];
    }
    for (auto item : kwargs) {
        std::string key = py::str(item.first);
        // The size itself stands for "no such name", as it is one past the last valid index.
        std::size_t index = names.size();
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (key == names[i]) {
                index = i;
                break;
            }
        }
        if (index == names.size()) {
            type_error(prefix + "got an unexpected keyword argument '" + key + "'");
        }
        // With names username and password, one positional value plus username= finds slot 0
        // already filled and fails here.
        if (bound[index]) {
            type_error(prefix + "got multiple values for argument '" + key + "'");
        }
        // The kwargs dictionary owns the item, so the slot takes a reference of its own.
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
                // The comma before "and" appears from three names on: two give 'a' and 'b', three
                // give 'a', 'b', and 'c'.
                listed += (i + 1 == missing.size()) ? (missing.size() > 2 ? ", and " : " and ") : ", ";
            }
            listed += quoted(missing[i]);
        }
        type_error(prefix + "missing " + std::to_string(missing.size()) + " required " +
                   (missing.size() == 1 ? "positional argument: " : "positional arguments: ") +
                   listed);
    }
    return bound;
}

} // namespace zimra_authentication
