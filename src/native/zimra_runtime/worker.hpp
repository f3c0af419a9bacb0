// Blocking Python calls off the event loop: a call that would hold the
// loop's thread (a request that waits for its peer, a container start, a
// model's inference) runs on a worker thread while the coroutine awaits its
// result.
//
//   py::object reply = co_await zrt::in_worker_thread(request.attr("post"));
//
// A call that is often quick is answered at once when it is: see
// call_in_worker_thread below.
//
// The workers are a pool of daemon threads that the runtime keeps, shared by
// every extension module. Starting and ending a thread costs more than many
// of the calls it would run (an inference session sends every detection
// here), so a worker takes the next call as soon as it is done with one, and
// one that has had nothing to do for `worker_idle_time` seconds ends. There
// is no bound on their number: a call that finds every worker busy gets a new
// one, so calls that hang (a platform that never answers) hold up nothing but
// themselves. A call that is given up on (its await cancelled) runs on to its
// end all the same. Its result is then dropped, and `abandoned`, if given, is
// called once the work has ended, so that what the work was using (a file, a
// connection) can go then and not earlier. Nothing waits for a worker: not
// the loop's close, not the process's exit.
//
// The outcome goes back through the loop's port (port.hpp), the one way back
// onto a loop, unless the caller still looks for it (below).
//
// A thread with no loop to hand an outcome back to (a Socket.IO handler that
// must not wait for its own client's disconnect) hands a call over the same
// way and forgets it: zrt::start_worker_thread(work).
//
// Fork: a forked child has none of the workers; its first call starts its own.
//
// Layout across modules: as for the ports (port.hpp), the module that makes
// the pool's table sets its function pointers to its own code, and only that
// code touches the pool's insides.
#pragma once

#include <pybind11/pybind11.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "errors.hpp"
#include "lookup.hpp"
#include "names.hpp"
#include "port.hpp"
#include "posix.hpp"
#include "python.hpp"
#include "service.hpp"
#include "wait.hpp"

namespace zrt {
namespace py = pybind11;

// How long a worker with nothing to do waits for another call before it ends.
inline constexpr double worker_idle_time = 10.0;

// Handing a call to a sleeping worker and its outcome back to a sleeping
// loop costs two wake-ups, each far dearer than a quick call itself (a
// detection of the inference session's queue). So, where the process may
// use more than one processor, a worker done with a call looks for the next
// one for `worker_spin` seconds before it sleeps, and the caller, once it has
// handed a call over, looks for its outcome for `worker_grace` seconds
// (without the GIL, which the worker takes meanwhile) before it goes on and
// lets the outcome come through the loop's port. A quick call thus costs no
// thread a sleep; a slow one costs the loop's thread the grace, once.
inline constexpr double worker_spin = 200e-6;
inline constexpr double worker_grace = 100e-6;

// What call_in_worker_thread answers: the call's result when its outcome
// came within the caller's grace (`done`), or else the future that will take
// it.
struct WorkerCall {
    bool done = false;
    py::object value;
};

namespace detail {

// A worker's own steps are Python, not C++. At the interpreter's exit a
// daemon thread that asks for the GIL back (after a call that let it go) is
// ended with pthread_exit, which unwinds the thread's stack: C++ frames on it
// would run their destructors then, releasing Python objects without the GIL
// in a half-finalized interpreter, and the process would crash on its way
// out. Python frames unwind without touching anything. The two native steps,
// hand_over() and take(), either hold the GIL throughout or take it back
// through the runtime's gate (service.hpp), which lets no thread past once
// the exit has begun.
//
// A job is (work, handback). An awaited job's handback (a capsule) is where
// hand_over() leaves the outcome, for take() to deliver once it has let the
// GIL go; hand_over() answers what to call instead (the caller's
// `abandoned`) when nobody wants the outcome any more. A forgotten job's is
// None; the call of an `abandoned` has True: a failure of it is reported as
// a thread's would be.
constexpr const char *worker_steps = R"(
def report(error):
    import threading
    hook_args = (type(error), error, error.__traceback__, threading.current_thread())
    threading.excepthook(threading.ExceptHookArgs(hook_args))


def run(work, handback, hand_over):
    # The outcome leaves with this frame: nothing of it stays on the worker
    # while it waits for its next job.
    try:
        result = work()
    except BaseException as error:
        if handback is None:
            return None  # nobody awaits it: the caller gave its outcome up when it started it
        if handback is True:
            report(error)
            return None
        return hand_over(handback, None, error)
    if handback is None or handback is True:
        return None
    return hand_over(handback, result, None)


def serve(hand_over, take, job):
    while job is not None:
        work, handback = job
        job = None
        try:
            let_go = run(work, handback, hand_over)
        except BaseException as error:
            let_go = None
            try:
                report(error)
            except BaseException:
                pass
        work = None
        if let_go is not None:
            job, let_go = (let_go, True), None
        else:
            job = take(handback)
        handback = None
)";

// Who awaits a job's outcome: the future, on its loop, reached through the
// loop's port, unless the caller still looks for it (`state`). A caller
// that looks first makes the future only if it goes on without the outcome,
// before it says so (gone_on); with none, nobody awaits the outcome.
struct Handback {
    enum State : int { looking, found, gone_on };
    std::shared_ptr<LoopPort> port;
    // With the GIL. A caller that finds the outcome empties them before it
    // lets go of its share: the worker's share may then be the last one, and
    // go without the GIL.
    py::object future;
    py::object abandoned;
    py::object result;
    py::object failure;
    std::atomic<int> state{looking};
};
using HandbackPtr = std::shared_ptr<Handback>;

struct WorkerPool {
    WorkerCall (*called)(py::object work, py::object abandoned, bool lazy) = nullptr;
    void (*forgotten)(py::object work) = nullptr;
    std::pair<unsigned, unsigned> (*counts)() = nullptr;
    double (*set_idle_time)(double seconds) = nullptr;

    // The creating module's; under `mutex` unless said otherwise. Pointers:
    // a forked child makes new ones, since a worker of the parent may have
    // held the mutex when the process forked.
    std::mutex *mutex = nullptr;
    std::condition_variable *ready = nullptr;
    std::deque<PyObject *> *queue = nullptr; // jobs, owned references
    std::atomic<std::size_t> queued{0};      // the queue's length, for a look without the lock
    bool forked = true;                      // with the GIL: the fields above are another process's
    bool spin = false;                       // with the GIL: whether anyone looks instead of sleeping
    unsigned threads = 0;                    // workers alive, or starting
    unsigned idle = 0;                       // workers looking for a job
    unsigned spinning = 0;                   // of which look without sleeping: they need no wake-up
    double idle_time = worker_idle_time;
    // With the GIL: the steps, kept for the life of the process.
    py::object *serve = nullptr;
    py::object *hand_over = nullptr;
    py::object *take = nullptr;
    py::object *get_running_loop = nullptr;

    static WorkerPool &get() { return process_wide<WorkerPool>("zimra.runtime.workers.v3"); }
    void published();
};

// With the GIL: the pool as this process has it. A forked child's first use
// leaves the parent's queue and mutex behind, as they may be in any state,
// and starts with no worker.
inline WorkerPool &current_pool() {
    WorkerPool &pool = WorkerPool::get();
    if (pool.forked) {
        pool.mutex = new std::mutex();
        pool.ready = new std::condition_variable();
        pool.queue = new std::deque<PyObject *>();
        pool.queued.store(0);
        pool.threads = 0;
        pool.idle = 0;
        pool.spinning = 0;
        // On one processor a thread that looks only keeps the one it looks
        // for from running.
        pool.spin = usable_cpus() > 1;
        pool.forked = false;
    }
    return pool;
}

// Asks `found()` until it is true or `seconds` have passed; true if found.
template <typename Found>
bool look_for(double seconds, Found &&found) {
    using clock = std::chrono::steady_clock;
    auto until = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
    for (unsigned round = 1;; ++round) {
        if (found()) {
            return true;
        }
        if (round % 32 == 0 && clock::now() >= until) {
            return false;
        }
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}

// A worker's wait for its next job, without the GIL: nullptr once it has
// waited its idle time for nothing, and ends. `counted`: it counts as idle
// already.
inline PyObject *next_job(WorkerPool &pool, bool spin, bool counted) {
    using clock = std::chrono::steady_clock;
    auto since = clock::now();
    std::unique_lock lock(*pool.mutex);
    if (!counted) {
        ++pool.idle;
    }
    if (spin && pool.queue->empty() && pool.idle_time > 0) {
        // Counted while it looks, so that a job it will take wakes nobody.
        ++pool.spinning;
        lock.unlock();
        look_for(worker_spin, [&] { return pool.queued.load(std::memory_order_relaxed) > 0; });
        lock.lock();
        --pool.spinning;
    }
    while (pool.queue->empty()) {
        // Read again after each wake-up: a new idle time applies at once.
        auto until =
            since + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(pool.idle_time));
        if (pool.idle_time <= 0 || clock::now() >= until) {
            break;
        }
        pool.ready->wait_until(lock, until);
    }
    --pool.idle;
    if (pool.queue->empty()) {
        --pool.threads;
        return nullptr;
    }
    PyObject *taken = pool.queue->front();
    pool.queue->pop_front();
    pool.queued.store(pool.queue->size(), std::memory_order_relaxed);
    return taken;
}

// Whether nobody waits for the future's outcome any more: it is done, or
// none was made.
inline bool is_done(py::handle future) {
    using namespace literals;
    return !future || truthy(future.attr("done"_name)());
}

// Without the GIL: tells a caller still looking that the outcome is there,
// or else posts it to the loop. Returns what is left when neither could be
// done (the loop has closed): its `abandoned` is due, and it must go with
// the GIL.
inline Completion deliver(HandbackPtr back) {
    int looking = Handback::looking;
    if (back->state.compare_exchange_strong(looking, Handback::found)) {
        return nullptr; // the caller empties it before it lets go of its share
    }
    std::shared_ptr<LoopPort> port = back->port;
    // Holds the only share of this thread, so that none goes here: the loop
    // may have run it and let go before post_to() returns.
    Completion done = [back = std::move(back)] {
        using namespace literals;
        if (is_done(back->future)) {
            if (!back->abandoned.is_none()) {
                back->abandoned();
            }
        } else if (!back->failure.is_none()) {
            back->future.attr("set_exception"_name)(back->failure);
        } else {
            back->future.attr("set_result"_name)(back->result);
        }
    };
    post_to(*port, done);
    return done;
}

// With the GIL, on the worker: the outcome goes into the handback, or, when
// the caller has gone on and given up on it meanwhile, the answer is what
// the work used, to let go of now.
inline py::object hand_over(py::capsule handback, py::object result, py::object failure) {
    HandbackPtr &slot = *handback.get_pointer<HandbackPtr>();
    Handback &back = *slot;
    if (back.state.load() == Handback::gone_on && is_done(back.future)) {
        py::object abandoned = std::move(back.abandoned);
        slot = nullptr;
        return abandoned;
    }
    back.result = std::move(result);
    back.failure = std::move(failure);
    return py::none();
}

// With the GIL, on the worker: delivers the outcome that hand_over() left in
// `handback` (if any), then waits for the next job. None: the worker ends.
inline py::object take_job(py::object handback) {
    WorkerPool &pool = current_pool();
    HandbackPtr back;
    if (PyCapsule_CheckExact(handback.ptr())) {
        back = std::move(*py::reinterpret_borrow<py::capsule>(handback).get_pointer<HandbackPtr>());
    }
    if (back && !back->result && !back->failure) {
        // The worker's own steps failed before the hand-over: the caller
        // hears of that rather than waiting for ever.
        back->failure = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)("the worker lost the call's outcome");
    }
    Handback *left = back.get();
    Completion undelivered;
    bool spin = pool.spin;
    PyObject *job = without_gil([&]() -> PyObject * {
        // Counted idle before the outcome goes, so that the caller's next
        // call finds this worker rather than starting another. With no idle
        // time, not before the worker has looked at the queue and ended:
        // every job that comes while it is busy gets a worker of its own.
        bool counted = false;
        {
            std::lock_guard lock(*pool.mutex);
            if (pool.idle_time > 0) {
                ++pool.idle;
                counted = true;
            }
        }
        if (back) {
            undelivered = deliver(std::move(back));
            if (undelivered) {
                if (counted) {
                    std::lock_guard lock(*pool.mutex);
                    --pool.idle;
                }
                return nullptr;
            }
        }
        return next_job(pool, spin, counted);
    });
    if (undelivered) {
        py::object abandoned = left->abandoned;
        undelivered = nullptr;
        return abandoned.is_none() ? take_job(py::none()) : py::object(py::make_tuple(abandoned, true));
    }
    return job != nullptr ? py::reinterpret_steal<py::object>(job) : py::none();
}

// Queues `job` (an owned reference, which the queue then owns) for an idle
// worker, unless every worker is busy: false then, and the caller starts one
// for it (start_worker), counted already. With or without the GIL.
inline bool queue_job(WorkerPool &pool, PyObject *job) {
    std::lock_guard lock(*pool.mutex);
    // Each idle worker takes one queued job: one more job than that would
    // wait for a busy worker, which may be busy for ever.
    if (pool.idle <= pool.queue->size()) {
        ++pool.threads;
        return false;
    }
    pool.queue->push_back(job);
    // A worker that looks without sleeping takes it unwoken: a wake-up is
    // a system call here and a sleep's end there.
    if (pool.queue->size() > pool.spinning) {
        pool.ready->notify_one();
    }
    pool.queued.store(pool.queue->size(), std::memory_order_relaxed);
    return true;
}

// With the GIL: a new worker whose first job is `job`, counted already by
// queue_job. Throws when no thread can be started.
inline void start_worker(WorkerPool &pool, py::object job) {
    py::object thread;
    try {
        // Looked up at each start, as a Python caller's threading.Thread is.
        thread = lookup("threading", "Thread")(py::arg("target") = *pool.serve,
                                               py::arg("args") = py::make_tuple(*pool.hand_over, *pool.take, job),
                                               py::arg("daemon") = true, py::arg("name") = "zimra-worker");
        thread.attr("start")();
    } catch (...) {
        // A start that fails once the thread runs (a Ctrl-C as it returns)
        // leaves a worker that counts itself out when it ends.
        if (!thread || py::getattr(thread, "ident", py::none()).is_none()) {
            std::lock_guard lock(*pool.mutex);
            --pool.threads;
        }
        throw;
    }
}

// Hands `job` to an idle worker, or to a new one when every worker is busy.
// With the GIL. Throws when no thread can be started.
inline void submit_job(py::object job) {
    WorkerPool &pool = current_pool();
    if (queue_job(pool, job.ptr())) {
        job.release();
        return;
    }
    start_worker(pool, std::move(job));
}

// Whether the worker has handed the outcome to the caller (who then empties
// the handback, with the GIL) rather than to the loop: asks the worker to
// use the loop from now on unless it has.
inline bool found_by_caller(Handback &back) {
    int seen = Handback::looking;
    back.state.compare_exchange_strong(seen, Handback::gone_on);
    return seen == Handback::found;
}

// Without the GIL: whether the worker hands the outcome over within the grace.
inline bool found_within_grace(Handback &back) {
    return look_for(worker_grace, [&] { return back.state.load() == Handback::found; });
}

// With the GIL, on the loop's thread: the outcome that the caller found. It
// goes to the call's future if it has one, or else is the call's answer (a
// failure is raised).
inline WorkerCall take_outcome(HandbackPtr &back) {
    using namespace literals;
    py::object future = std::move(back->future);
    py::object result = std::move(back->result);
    py::object failure = std::move(back->failure);
    back->abandoned = py::object();
    back = nullptr;
    if (!future) {
        if (!failure.is_none()) {
            raise(failure);
        }
        return {true, std::move(result)};
    }
    if (!failure.is_none()) {
        future.attr("set_exception"_name)(failure);
    } else {
        future.attr("set_result"_name)(result);
    }
    return {false, std::move(future)};
}

// With the GIL, when the call's thread cannot be started (or a Ctrl-C came
// as it started): the work may run all the same, and its outcome then goes
// nowhere.
inline void give_up_on(Handback &back) {
    if (found_by_caller(back)) {
        back.future = back.abandoned = back.result = back.failure = py::object();
    }
}

// With the GIL, the caller having looked for the outcome in vain: from now
// on it goes to the call's future (made now if the call made none), unless
// the worker has handed it over meanwhile.
inline WorkerCall go_on(HandbackPtr &back, py::handle loop) {
    using namespace literals;
    if (!back->future) {
        try {
            back->future = loop.attr("create_future"_name)();
        } catch (...) {
            give_up_on(*back);
            throw;
        }
    }
    if (found_by_caller(*back)) {
        return take_outcome(back);
    }
    return {false, back->future};
}

// `lazy`: the future is made only if the outcome does not come within the
// caller's grace.
inline WorkerCall pool_called(py::object work, py::object abandoned, bool lazy) {
    using namespace literals;
    WorkerPool &pool = current_pool();
    py::object loop = (*pool.get_running_loop)();
    auto back = std::make_shared<Handback>();
    back->port = port_of(loop);
    back->abandoned = std::move(abandoned);
    if (!lazy || !pool.spin) {
        back->future = loop.attr("create_future"_name)();
    }
    if (!pool.spin) {
        back->state.store(Handback::gone_on);
    }
    py::capsule handback(new HandbackPtr(back), [](void *p) { delete static_cast<HandbackPtr *>(p); });
    py::object job = py::make_tuple(std::move(work), std::move(handback));
    bool found = false;
    if (pool.spin) {
        // The job is queued once the GIL is free: a looking worker that
        // takes it at once then runs it at once, instead of sleeping until
        // this thread lets go of the GIL.
        bool queued = false;
        found = without_gil([&] {
            if (!queue_job(pool, job.ptr())) {
                return false;
            }
            queued = true;
            return found_within_grace(*back);
        });
        if (queued) {
            job.release();
            return found ? take_outcome(back) : go_on(back, loop);
        }
    } else if (queue_job(pool, job.ptr())) {
        job.release();
        return {false, back->future};
    }
    try {
        start_worker(pool, std::move(job));
    } catch (...) {
        // Its outcome then goes to the future, if any, which nobody awaits.
        give_up_on(*back);
        throw;
    }
    if (!pool.spin) {
        return {false, back->future};
    }
    found = without_gil([&] { return found_within_grace(*back); });
    return found ? take_outcome(back) : go_on(back, loop);
}

inline void pool_forgotten(py::object work) { submit_job(py::make_tuple(std::move(work), py::none())); }

inline std::pair<unsigned, unsigned> pool_counts() {
    WorkerPool &pool = current_pool();
    std::lock_guard lock(*pool.mutex);
    return {pool.threads, pool.idle};
}

inline double pool_set_idle_time(double seconds) {
    WorkerPool &pool = current_pool();
    std::lock_guard lock(*pool.mutex);
    double before = std::exchange(pool.idle_time, seconds);
    pool.ready->notify_all(); // an idle worker past its new time ends now
    return before;
}

// The worker's native steps as plain CPython functions: a worker calls them
// for every job, and pybind11's dispatch would cost more than a quick job.
inline PyObject *hand_over_step(PyObject *, PyObject *const *args, Py_ssize_t count) {
    try {
        if (count != 3 || !PyCapsule_CheckExact(args[0])) {
            throw py::type_error("hand_over(handback, result, failure)");
        }
        return hand_over(py::reinterpret_borrow<py::capsule>(args[0]), py::reinterpret_borrow<py::object>(args[1]),
                         py::reinterpret_borrow<py::object>(args[2]))
            .release()
            .ptr();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

inline PyObject *take_step(PyObject *, PyObject *const *args, Py_ssize_t count) {
    try {
        if (count != 1) {
            throw py::type_error("take(handback)");
        }
        return take_job(py::reinterpret_borrow<py::object>(args[0])).release().ptr();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

inline py::object step_function(PyMethodDef &definition) {
    PyObject *function = PyCFunction_New(&definition, nullptr);
    if (function == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(function);
}

inline void WorkerPool::published() {
    // Kept for the life of the process, like the functions made of them.
    static PyMethodDef hand_over_definition{"hand_over", reinterpret_cast<PyCFunction>(
                                                             reinterpret_cast<void (*)()>(&hand_over_step)),
                                            METH_FASTCALL, nullptr};
    static PyMethodDef take_definition{"take", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&take_step)),
                                       METH_FASTCALL, nullptr};
    serve = function_from_steps(worker_steps, "serve");
    hand_over = new py::object(step_function(hand_over_definition));
    take = new py::object(step_function(take_definition));
    get_running_loop = new py::object(lookup("asyncio", "get_running_loop"));
    // Told by the fork itself rather than by asking the process's id at each
    // call, which costs a system call.
    static WorkerPool *self = this;
    ::pthread_atfork(nullptr, nullptr, [] { self->forked = true; });
    called = &pool_called;
    forgotten = &pool_forgotten;
    counts = &pool_counts;
    set_idle_time = &pool_set_idle_time;
}

} // namespace detail

// Calls `work()` on a worker and returns a future of the running loop that
// takes its result, or its failure. Cancelling the future leaves the work
// running; `abandoned()` (unless None) then runs once it has ended, on the
// worker or on the loop's thread, whichever sees the cancellation.
inline py::object in_worker_thread(py::object work, py::object abandoned = py::none()) {
    return detail::WorkerPool::get().called(std::move(work), std::move(abandoned), false).value;
}

// The same for a call that is often quick (an inference session's
// detection): when its outcome comes within the caller's grace, it is the
// answer at once (`done`; a failure is raised here) and no future is made,
// which costs more than such a call. Otherwise the answer is the future.
inline WorkerCall call_in_worker_thread(py::object work, py::object abandoned = py::none()) {
    return detail::WorkerPool::get().called(std::move(work), std::move(abandoned), true);
}

// Calls `work()` on a worker and forgets it: for a thread that has no loop
// to await the outcome on. A failure of the work is dropped.
inline void start_worker_thread(py::object work) { detail::WorkerPool::get().forgotten(std::move(work)); }

// The workers of this process: (alive, of which idle); with the GIL.
inline std::pair<unsigned, unsigned> worker_threads() { return detail::WorkerPool::get().counts(); }

// Sets how long an idle worker waits for a call before it ends (a test's
// choice; 0 ends each worker with its call) and returns the previous value.
inline double set_worker_idle_time(double seconds) { return detail::WorkerPool::get().set_idle_time(seconds); }

namespace detail {

// A thread's wait for a task it had run on a loop.
struct LoopWait {
    Changes changes;
    bool ended = false; // under the changes' lock
    py::object result;  // with the GIL, set before `ended`
    py::object failure;

    void end() {
        changes.change([this] { ended = true; });
    }
    void end_with(py::object value, py::object error) {
        result = std::move(value);
        failure = std::move(error);
        end();
    }
};

// Attached to the loop's port (with the GIL): the waits on its tasks, which
// end, with no outcome, when the port closes with the loop. A task left
// pending by the loop's closing may live on as long as its coroutine, which
// the waiting thread itself may hold.
struct LoopWaits {
    std::vector<std::weak_ptr<LoopWait>> waits;
    ~LoopWaits() {
        for (auto &held : waits) {
            if (auto wait = held.lock()) {
                wait->end();
            }
        }
    }
    void add(const std::shared_ptr<LoopWait> &wait) {
        std::erase_if(waits, [](auto &held) { return held.expired(); });
        waits.push_back(wait);
    }
};

// On the loop's thread, with the GIL: starts `coroutine` as a task whose end
// ends `wait`.
inline void start_task_for(LoopPort &port, const std::shared_ptr<LoopWait> &wait, py::handle coroutine) {
    std::shared_ptr<void> &slot = attachment(port, "zimra.runtime.loop_waits");
    if (!slot) {
        slot = std::make_shared<LoopWaits>();
    }
    std::static_pointer_cast<LoopWaits>(slot)->add(wait);
    py::object task = import("asyncio").attr("ensure_future")(coroutine);
    task.attr("add_done_callback")(py::cpp_function([wait](py::object task) {
        if (truthy(task.attr("cancelled")())) {
            wait->end_with(py::none(), lookup("asyncio", "CancelledError")());
            return;
        }
        py::object failure = task.attr("exception")();
        wait->end_with(failure.is_none() ? py::object(task.attr("result")()) : py::none(), failure);
    }));
}

} // namespace detail

// The other way round: work on a thread that is not the loop's (a worker's
// call) runs `coroutine` as a task on the port's loop and waits for its end
// with the GIL released; returns its result or raises its exception. A loop
// that closes before the task has ended raises RuntimeError instead of
// leaving the thread waiting for ever. With the GIL; Ctrl-C ends the wait
// (on the main thread, the only one signals reach), and the task runs on.
inline py::object wait_on_loop(LoopPort &port, py::object coroutine) {
    auto wait = std::make_shared<detail::LoopWait>();
    // The start, dropped unrun when the loop closes first, ends the wait then.
    struct Start {
        std::shared_ptr<detail::LoopWait> wait;
        bool ran = false;
        ~Start() {
            if (!ran) {
                wait->end();
            }
        }
    };
    std::shared_ptr<Start> once(new Start{wait});
    Completion start = [&port, once = std::move(once), coroutine = std::move(coroutine)] {
        once->ran = true;
        try {
            detail::start_task_for(port, once->wait, coroutine);
        } catch (py::error_already_set &err) {
            once->wait->end_with(py::none(), exception_of(err));
        }
    };
    if (!post_to(port, start)) {
        start = nullptr;
        throw std::runtime_error("the event loop is closed");
    }
    wait->changes.wait_until([&] { return wait->changes.read([&] { return wait->ended; }); });
    if (wait->failure && !wait->failure.is_none()) {
        raise(wait->failure);
    }
    if (!wait->result) {
        throw std::runtime_error("the event loop closed before the coroutine ended");
    }
    return wait->result;
}

// A thread of its own for a Python call that others hold on to: they join
// it or ask whether it is alive, or the process's exit waits for it (daemon
// false). Returns the threading.Thread, not started; `args` and `daemon`
// are passed on only when given (None: the starting thread's).
inline py::object python_thread(py::object target, py::tuple args = py::tuple(), py::object daemon = py::none()) {
    py::dict options;
    options["target"] = std::move(target);
    if (!args.empty()) {
        options["args"] = std::move(args);
    }
    if (!daemon.is_none()) {
        options["daemon"] = std::move(daemon);
    }
    return lookup("threading", "Thread")(**options);
}

} // namespace zrt
