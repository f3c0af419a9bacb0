// Argument binding that never repeats argument values in its errors: the
// account functions take passwords and tokens, and a TypeError message ends up
// on the console through the command line's error reporting.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace zimra_authentication {

// Binds `args` and `kwargs` to `names` the way a Python `def name(*names)`
// would, every parameter required. Errors name parameters, never values.
std::vector<pybind11::object> bind_arguments(const char *function,
                                             const std::vector<const char *> &names,
                                             const pybind11::args &args,
                                             const pybind11::kwargs &kwargs);

} // namespace zimra_authentication
