// IdleWait: a wait for a descriptor in an idle loop's place.
#include "probes.hpp"

#include <zimra_runtime/idle_wait.hpp>

#include <chrono>

namespace py = pybind11;

void register_idle_wait(py::module_ &m) {
    m.def("stands_in_for", [](py::object loop) { return zrt::IdleWait::stands_in_for(loop); });
    // (whether `fd` became readable, the seconds the wait took), from a
    // fresh IdleWait; on the loop's thread while it runs.
    m.def("idle_wait", [](py::object loop, int fd, double limit) {
        using clock = std::chrono::steady_clock;
        zrt::IdleWait idle;
        auto started = clock::now();
        bool readable = idle.wait(loop, fd, limit);
        return py::make_tuple(readable, std::chrono::duration<double>(clock::now() - started).count());
    });
}
