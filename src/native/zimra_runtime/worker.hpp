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
//
// A thread with no loop to hand an outcome back to (a Socket.IO handler that
// must not wait for its own client's disconnect) starts the call the same
// way and forgets it: zrt::start_worker_thread(work).
#pragma once

#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include "lookup.hpp"
#include "python.hpp"

namespace zrt {
namespace py = pybind11;

namespace detail {

// The worker thread's own steps are Python, not C++. At the interpreter's
// exit a daemon thread that asks for the GIL back (after its work, or while
// it hands the result over through the loop's socket) is ended with
// pthread_exit, which unwinds the thread's stack: C++ frames on it would run
// their destructors then, releasing Python objects without the GIL in a
// half-finalized interpreter, and the process would crash on its way out.
// Python frames unwind without touching anything.
//
// Whether the loop still wants the outcome is read and decided under the
// GIL, like the loop's cancel: either the outcome is delivered, or the work's
// leftovers go (`abandoned`), once. A loop that is closed by then counts as
// having given up too.
constexpr const char *worker_steps = R"(
def deliver(future, result, failure, abandoned):
    if future.done():
        if abandoned is not None:
            abandoned()
    elif failure is not None:
        future.set_exception(failure)
    else:
        future.set_result(result)


def run(loop, future, work, abandoned):
    result = failure = None
    try:
        result = work()
    except BaseException as error:
        failure = error
    if future.done():
        if abandoned is not None:
            abandoned()
        return
    try:
        loop.call_soon_threadsafe(deliver, future, result, failure, abandoned)
    except RuntimeError:  # the loop is closed: nobody is waiting any more
        if abandoned is not None:
            abandoned()


def run_unawaited(work):
    try:
        work()
    except Exception:
        pass  # nobody awaits it: the caller gave its outcome up when it started it
)";

inline py::handle worker_run() {
    static py::object *run = function_from_steps(worker_steps, "run");
    return *run;
}

inline py::handle worker_run_unawaited() {
    static py::object *run = function_from_steps(worker_steps, "run_unawaited");
    return *run;
}

inline void start_worker(py::handle target, py::tuple args) {
    lookup("threading", "Thread")(py::arg("target") = target, py::arg("args") = std::move(args),
                                  py::arg("daemon") = true, py::arg("name") = "zimra-worker")
        .attr("start")();
}

} // namespace detail

// Calls `work()` on a new daemon thread and returns a future of the running
// loop that takes its result, or its failure. Cancelling the future leaves
// the work running; `abandoned()` (unless None) then runs once it has ended,
// on the worker thread or on the loop's, whichever sees the cancellation.
inline py::object in_worker_thread(py::object work, py::object abandoned = py::none()) {
    py::object loop = import("asyncio").attr("get_running_loop")();
    py::object future = loop.attr("create_future")();
    detail::start_worker(detail::worker_run(), py::make_tuple(loop, future, work, abandoned));
    return future;
}

// Calls `work()` on a new daemon thread and forgets it: for a thread that has
// no loop to await the outcome on. A failure of the work is dropped.
inline void start_worker_thread(py::object work) {
    detail::start_worker(detail::worker_run_unawaited(), py::make_tuple(work));
}

} // namespace zrt
