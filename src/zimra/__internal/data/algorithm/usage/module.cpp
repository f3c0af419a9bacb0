// zimra.__internal.data.algorithm.usage: per-algorithm inference counters in
// one shelf per process, opened on first use and closed at exit.
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/module.hpp>

#include "shelve.hpp"

namespace py = pybind11;

ZIMRA_MODULE(usage, m) {
    zrt::imports(m, {
        {"io_operations", "zimra.__internal.utils.io.operations"},
        {"config", "zimra.__internal.data.config"},
        {"atexit", "atexit"},
    });
    m.attr("usage_shelve") = py::none();
    m.attr("reports") = py::dict();
    zimra_usage::register_shelve(m);
}
