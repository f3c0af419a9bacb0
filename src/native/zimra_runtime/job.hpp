// A background job: an object's long work, run as one task on the event loop
// while its callers go on. The object keeps the names its callers know: the
// flag that reads true while the work runs (`installing`, `translating`), the
// task in `task`, the loop in `loop`, and `error`, the failure that ended the
// last run (None after a success).
//
//   constexpr zrt::JobKind translation{"translating", "a translation is already running"};
//
//   zrt::Coro translate(py::object self) {          // the starter callers await
//       zrt::start_job(self, translation, <the work's coroutine>);
//       co_return py::none();
//   }
//   zrt::Coro work(py::object self) {               // the task's coroutine
//       try {
//           ...
//           zrt::job_succeeded(self, translation);  // before any closing report
//           ...
//       } catch (...) {
//           zrt::job_failed(self, translation);     // keeps the failure, raises it on
//       }
//   }
//
// A caller awaits zrt::job_outcome(owner) instead of polling the flag, and
// zrt::job_ended_or(owner, future) when something else may end its wait.
#pragma once

#include <pybind11/pybind11.h>

#include "coro.hpp"
#include "errors.hpp"
#include "lookup.hpp"
#include "python.hpp"

namespace zrt {
namespace py = pybind11;

struct JobKind {
    // The owner's flag attribute.
    const char *flag;
    // The RuntimeError text for a start while a run is going on.
    const char *already_running;
};

// Starts `work` as the owner's task on the running loop and returns the task.
// Refuses while the flag is up: two runs would share the owner's fields.
inline py::object start_job(py::handle owner, const JobKind &kind, py::object work) {
    if (truthy(owner.attr(kind.flag))) {
        work.attr("close")();
        raise_new(py::handle(PyExc_RuntimeError), kind.already_running);
    }
    // The loop that starts the job runs it: the one current when the owner
    // was made may have been replaced since.
    py::object loop = import("asyncio").attr("get_running_loop")();
    owner.attr("loop") = loop;
    owner.attr(kind.flag) = true;
    owner.attr("error") = py::none();
    py::object task = loop.attr("create_task")(std::move(work));
    owner.attr("task") = task;
    const char *flag = kind.flag;
    py::object held = py::reinterpret_borrow<py::object>(owner);
    // A task cancelled before its first step never runs the work's own
    // bookkeeping; nobody awaits the task, so its failure is taken from it
    // here (it lives on in `error`) rather than logged as never retrieved.
    task.attr("add_done_callback")(py::cpp_function([held, flag](py::object ended) {
        bool cancelled = truthy(ended.attr("cancelled")());
        if (!cancelled) {
            ended.attr("exception")();
        }
        if (!ended.is(held.attr("task")) || !truthy(held.attr(flag))) {
            return;
        }
        held.attr(flag) = false;
        if (cancelled) {
            held.attr("error") = import("asyncio").attr("CancelledError")();
        }
    }));
    return task;
}

// The work has done what it was for: the flag drops and `error` is None.
inline void job_succeeded(py::handle owner, const JobKind &kind) {
    owner.attr(kind.flag) = false;
    owner.attr("error") = py::none();
}

// Call inside the work's catch block: the flag drops, the failure being
// handled becomes `error`, and it is raised on to end the task.
[[noreturn]] inline void job_failed(py::handle owner, const JobKind &kind) {
    py::object error = current_exception_as_python();
    owner.attr(kind.flag) = false;
    owner.attr("error") = error;
    raise(error);
}

// Waits until the owner's current task has ended, however it ends, and
// returns `error` (None after a success) without raising it. Cancelling the
// wait leaves the job running. An owner that never started returns at once.
inline Coro job_outcome(py::object owner) {
    py::object task = owner.attr("task");
    if (!task.is_none() && !truthy(task.attr("done")())) {
        py::list tasks;
        tasks.append(task);
        py::object waiting = import("asyncio").attr("wait")(tasks);
        co_await waiting;
    }
    py::object error = owner.attr("error");
    co_return error;
}

// Waits until the owner's current task has ended or `other` (a future) is
// done, whichever comes first, and returns whether the task has ended: a
// caller that must also heed something else (a stop) awaits both at once,
// then takes job_outcome. Neither is cancelled, and no task is made for the
// wait.
inline Coro job_ended_or(py::object owner, py::object other) {
    py::object task = owner.attr("task");
    auto ended = [&task] { return task.is_none() || truthy(task.attr("done")()); };
    if (!ended() && !truthy(other.attr("done")())) {
        py::object asyncio = import("asyncio");
        py::list both;
        both.append(task);
        both.append(other);
        py::object waiting = asyncio.attr("wait")(both, py::arg("return_when") = asyncio.attr("FIRST_COMPLETED"));
        co_await waiting;
    }
    co_return py::bool_(ended());
}

} // namespace zrt
