// Blocking work awaited from the event loop: a call that would hold the
// loop's thread (a request that waits for its peer, a container start, a
// model's inference) runs on a thread of its own while the coroutine awaits
// its result.
//
//   py::object reply = co_await zrt::in_worker_thread(request.attr("post"));
//
// The thread is a daemon and belongs to this one call, not to a pool: a call
// that is given up on (its await cancelled) runs on to its end without
// holding up later calls or the process's exit. Its result is then dropped,
// and `abandoned`, if given, is called once the work has ended, so that what
// the work was using (a file, a connection) can go then and not earlier.
#pragma once

#include <pybind11/pybind11.h>

#include "errors.hpp"
#include "lookup.hpp"
#include "python.hpp"

namespace zrt {
namespace py = pybind11;

// Calls `work()` on a new daemon thread and returns a future of the running
// loop that takes its result, or its failure. Cancelling the future leaves
// the work running; `abandoned()` (unless None) then runs once it has ended,
// on the worker thread or on the loop's, whichever sees the cancellation.
// A loop that is closed by then counts as having given up too.
inline py::object in_worker_thread(py::object work, py::object abandoned = py::none()) {
    py::object loop = import("asyncio").attr("get_running_loop")();
    py::object future = loop.attr("create_future")();
    py::cpp_function body(
        [loop, future, work, abandoned]() {
            py::object result;
            py::object failure;
            try {
                result = work();
            } catch (py::error_already_set &err) {
                failure = exception_of(err);
            }
            auto give_up = [&abandoned] {
                if (!abandoned.is_none()) {
                    abandoned();
                }
            };
            // Read and decided under the GIL, like the loop's cancel: either
            // the loop still wants the outcome and gets it below, or it has
            // given up and the work's leftovers go here.
            if (truthy(future.attr("done")())) {
                give_up();
                return;
            }
            py::cpp_function deliver([future, result, failure, abandoned]() {
                if (truthy(future.attr("done")())) {
                    if (!abandoned.is_none()) {
                        abandoned();
                    }
                    return;
                }
                if (failure) {
                    future.attr("set_exception")(failure);
                } else {
                    future.attr("set_result")(result ? result : py::none());
                }
            });
            try {
                loop.attr("call_soon_threadsafe")(deliver);
            } catch (py::error_already_set &err) {
                if (!err.matches(PyExc_RuntimeError)) {
                    throw;
                }
                give_up(); // the loop is closed: nobody is waiting any more
            }
        },
        py::name("in_worker_thread"));
    lookup("threading", "Thread")(py::arg("target") = body, py::arg("daemon") = true,
                                  py::arg("name") = "zimra-worker")
        .attr("start")();
    return future;
}

} // namespace zrt
