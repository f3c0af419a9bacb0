// The runtime's Python workers and its waits on another thread's change, as
// a test drives them.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/port.hpp>
#include <zimra_runtime/python.hpp>
#include <zimra_runtime/wait.hpp>
#include <zimra_runtime/worker.hpp>

#include <memory>

namespace py = pybind11;

namespace {

// A flag that another thread sets, and waits for it.
struct Latch {
    zrt::Changes changes;
    bool set = false; // under the changes' lock
};

} // namespace

void register_workers(py::module_ &m) {
    m.def("start_worker_thread", &zrt::start_worker_thread, py::arg("work"));
    m.def("worker_threads", &zrt::worker_threads);
    m.def("set_worker_idle_time", &zrt::set_worker_idle_time, py::arg("seconds"));
    // (done, the result) or (False, the future), on the running loop.
    m.def("call_in_worker_thread", [](py::object work, py::object abandoned) {
        zrt::WorkerCall call = zrt::call_in_worker_thread(std::move(work), std::move(abandoned));
        return py::make_tuple(call.done, call.value);
    }, py::arg("work"), py::arg("abandoned") = py::none());

    // A function that runs a coroutine on the running loop from another
    // thread and returns its result.
    m.def("loop_runner", [] {
        std::shared_ptr<zrt::LoopPort> port = zrt::port_of(zrt::lookup("asyncio", "get_running_loop")());
        return py::cpp_function([port](py::object coroutine) { return zrt::wait_on_loop(*port, coroutine); },
                                py::arg("coroutine"));
    });

    py::class_<Latch, std::shared_ptr<Latch>>(m, "Latch")
        .def(py::init<>())
        .def("set", [](Latch &latch) { latch.changes.change([&] { latch.set = true; }); })
        // Sleeps until set or `timeout`; True when set.
        .def("wait", [](Latch &latch, double timeout) { return latch.changes.wait_for([&] { return latch.set; }, timeout); },
             py::arg("timeout"))
        // Waits, Ctrl-C aware, until set or until `done()` (asked with the GIL).
        .def("wait_until", [](Latch &latch, py::object done) {
            latch.changes.wait_until(
                [&] { return latch.changes.read([&] { return latch.set; }) || zrt::truthy(done()); });
        }, py::arg("done"));
}
