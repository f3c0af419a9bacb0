// zimra.__internal.data.algorithm.usage: per-algorithm inference counters in
// one shelf per process, opened on first use and closed at exit.
#include <zimra_runtime/runtime.hpp>

#include "shelve.hpp"

namespace py = pybind11;

ZIMRA_MODULE(usage, m) {
    m.attr("io_operations") = zrt::import("zimra.__internal.utils.io.operations");
    m.attr("config") = zrt::import("zimra.__internal.data.config");
    m.attr("atexit") = zrt::import("atexit");
    m.attr("usage_shelve") = py::none();
    m.attr("reports") = py::dict();
    zimra_usage::register_shelve(m);
}
