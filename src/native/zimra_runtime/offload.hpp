// Work off the event loop's thread that wakes the loop without the GIL.
//
//   py::object digest = zrt::off_loop(
//       [path] { return md5_of(path); },                        // the executor, no Python
//       [](Digest &d) -> py::object { return py::str(d.hex); }); // the loop's thread
//   py::object hex = co_await digest;
//
// asyncio.to_thread runs Python on a pool whose threads take the GIL for
// every step, and hands each result back through call_soon_threadsafe: with
// the loop busy, each hand-off waits for the GIL's switch interval (5 ms), so
// a stream of short jobs (one per downloaded file) crawls. Here the work is
// plain C++ on the process's executor (executor.hpp), and a finished job is
// posted to the loop's port (port.hpp), where finish() sets its future on the
// loop's thread.
//
// A future cancelled while its work runs is left alone when the work ends;
// a job whose loop has closed meanwhile is dropped unrun.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "errors.hpp"
#include "executor.hpp"
#include "lookup.hpp"
#include "port.hpp"
#include "python.hpp"
#include "service.hpp"

namespace zrt {
namespace py = pybind11;

// Runs `work()` on the executor without the GIL (it must not touch
// Python), then `done()` on the loop's thread with the GIL. Neither may
// throw. Both are released with the GIL (their captures may keep Python
// objects alive); `done` is dropped unrun when the loop closes first.
template <typename Work, typename Done>
void post_off_loop(py::handle loop, Work work, Done done) {
    std::shared_ptr<LoopPort> port = port_of(loop);
    execute([port, work = std::move(work), done = std::move(done)]() mutable {
        work();
        // The work's captures go back with `done`, to be released with the
        // GIL: they may keep alive what holds Python objects.
        Completion finish = [work = std::move(work), done = std::move(done)]() mutable { done(); };
        if (!post_to(*port, finish)) {
            // The loop is gone: its Python objects are released here.
            with_gil([&] { finish = nullptr; });
        }
    });
}

// Runs `work()` on the executor without the GIL (it must not touch Python)
// and returns a future of the running loop; on the loop's thread,
// `finish(result)` makes the future's result, or raises its exception. A
// cancelled future is left as it is.
template <typename Work, typename Finish>
py::object off_loop(Work work, Finish finish) {
    using Result = std::invoke_result_t<Work &>;
    py::object loop = import("asyncio").attr("get_running_loop")();
    py::object future = loop.attr("create_future")();
    auto result = std::make_shared<std::optional<Result>>();
    post_off_loop(
        loop, [result, work = std::move(work)]() mutable { result->emplace(work()); },
        [result, future, finish = std::move(finish)]() mutable {
            if (truthy(future.attr("done")())) {
                return;
            }
            try {
                py::object value = finish(**result);
                future.attr("set_result")(value);
            } catch (py::error_already_set &err) {
                future.attr("set_exception")(exception_of(err));
            }
        });
    return future;
}

} // namespace zrt
