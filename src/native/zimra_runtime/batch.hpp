// Native work off the event loop: batches of jobs that run on worker threads
// without the GIL, awaited by a coroutine on the loop while the loop goes on
// serving its other tasks.
//
//   auto pool = std::make_shared<zrt::BatchPool>(zrt::usable_cpus()); // at most this many at once
//   auto batch = std::make_shared<zrt::Batch>(count, [&](std::size_t i) {
//       ...                                  // file work; never Python
//   });
//   co_await zrt::run_batch(pool, batch, [&] { bar.attr("update")(...); });
//
// The jobs run on the process's executor (executor.hpp); a BatchPool is no
// set of threads of its own but a limit: how many of the executor's threads
// may work on one of its batches at once (1 runs the jobs one after the
// other, in order). A job never touches a Python object: the workers never
// wait for the GIL, so nothing that holds the GIL can deadlock with them. The
// loop learns of a batch's end through its port (port.hpp; no polling), and
// `tick` runs on the loop between waits (progress bars, about ten times a
// second).
//
// Cancelling the awaiting task stops the batch: no job starts any more, the
// await waits for the jobs already running (each a short piece of work, or
// one that looks at stopped()) and then raises the CancelledError. However
// the await ends, even when its coroutine is dropped, no job of the batch is
// left running: a batch's jobs may use the awaiting frame's locals.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "coro.hpp"
#include "errors.hpp"
#include "executor.hpp"
#include "lookup.hpp"
#include "port.hpp"
#include "posix.hpp"
#include "python.hpp"

namespace zrt {
namespace py = pybind11;

// `count` jobs, job(0) to job(count - 1), taken by the workers in index
// order. A job that throws stops the batch; its exception is the batch's
// failure.
class Batch {
public:
    using Job = std::function<void(std::size_t index)>;

    Batch(std::size_t count, Job job) : count_(count), limit_(count), job_(std::move(job)) {}
    Batch(const Batch &) = delete;
    Batch &operator=(const Batch &) = delete;

    std::size_t count() const { return count_; }

    // No job from `index` on starts any more; those already running end as
    // they would. For a job that found the first fault in index order: the
    // jobs before it still run and may find an earlier one.
    void skip_from(std::size_t index) noexcept {
        std::size_t limit = limit_.load();
        while (index < limit && !limit_.compare_exchange_weak(limit, index)) {
        }
    }
    // No job starts any more. Long jobs look at stopped() and end early. A
    // batch that no worker has taken up yet is over at once: its shares may
    // wait in the executor's queue behind other work.
    void stop() noexcept {
        stopped_.store(true);
        leave(nullptr, false);
    }
    bool stopped() const noexcept { return stopped_.load(std::memory_order_relaxed); }

    bool finished() const {
        std::lock_guard lock(mutex_);
        return finished_;
    }
    // Blocks until no job runs and none will start.
    void wait() const {
        std::unique_lock lock(mutex_);
        ended_.wait(lock, [&] { return finished_; });
    }
    std::exception_ptr failure() const {
        std::lock_guard lock(mutex_);
        return failure_;
    }

    // Called once the batch has finished, on the thread that finished it,
    // without the GIL: it may hold no Python object. Set on a batch that has
    // already finished, it is called at once, here.
    void when_finished(std::function<void()> notify) {
        {
            std::lock_guard lock(mutex_);
            if (!finished_) {
                notify_ = std::move(notify);
                return;
            }
        }
        notify();
    }

    // A worker's share of the batch: jobs until none is left, or until
    // `give_way()` says others wait for the thread. True when it gave way
    // with jobs left: the share goes on later.
    bool work(const std::function<bool()> &give_way = nullptr) {
        {
            std::lock_guard lock(mutex_);
            if (finished_) {
                return false;
            }
            ++working_;
        }
        std::exception_ptr failed;
        bool gave_way = false;
        while (!stopped()) {
            std::size_t index = next_.fetch_add(1);
            if (index >= limit_.load()) {
                break;
            }
            try {
                job_(index);
            } catch (...) {
                failed = std::current_exception();
                stop();
            }
            if (give_way && next_.load() < limit_.load() && give_way()) {
                gave_way = true;
                break;
            }
        }
        leave(failed);
        return gave_way && !stopped();
    }

    // For a batch that no worker needs to see: finished at once.
    void finish_empty() { leave(nullptr, false); }

private:
    // A worker leaving (`worker`), or the batch asked whether it is over.
    void leave(std::exception_ptr failed, bool worker = true) {
        std::function<void()> notify;
        {
            std::lock_guard lock(mutex_);
            if (failed && !failure_) {
                failure_ = failed;
            }
            if (worker) {
                --working_;
            }
            bool exhausted = stopped() || next_.load() >= limit_.load();
            if (working_ > 0 || !exhausted || finished_) {
                return;
            }
            finished_ = true;
            notify = std::move(notify_);
        }
        ended_.notify_all();
        if (notify) {
            notify();
        }
    }

    const std::size_t count_;
    std::atomic<std::size_t> next_{0};
    std::atomic<std::size_t> limit_;
    std::atomic<bool> stopped_{false};
    Job job_;
    mutable std::mutex mutex_;
    mutable std::condition_variable ended_;
    unsigned working_ = 0;
    bool finished_ = false;
    std::exception_ptr failure_;
    std::function<void()> notify_; // under mutex_
};

// How many of the executor's threads may work on one batch at once: a limit
// above the executor's size means all of it, fewer leaves threads to the
// other work, and 1 runs the batch's jobs one after the other, in index
// order.
class BatchPool {
public:
    explicit BatchPool(unsigned threads) : limit_(std::max(1u, threads)) {}

    unsigned size() const { return limit_; }

    // With the GIL.
    void start(std::shared_ptr<Batch> batch) {
        if (batch->count() == 0) {
            batch->finish_empty();
            return;
        }
        std::size_t shares = std::min<std::size_t>({limit_, batch->count(), std::max(1u, usable_cpus())});
        for (std::size_t i = 0; i < shares; ++i) {
            try {
                execute([batch] { work_share(batch); });
            } catch (...) {
                if (i == 0) {
                    batch->stop();
                    throw;
                }
                break; // the shares queued do the work
            }
        }
    }

private:
    // On an executor thread. A share gives way to the executor's other
    // tasks between jobs; one limit of 1 keeps the index order all the same.
    static void work_share(const std::shared_ptr<Batch> &batch) {
        if (batch->work([] { return executor_others_waiting(); })) {
            execute_behind([batch] { work_share(batch); });
        }
    }

    unsigned limit_;
};

namespace detail {

// What the loop's callbacks share with a waiting run_batch.
struct BatchWatch {
    py::object waiter = py::none(); // the future the coroutine awaits now

    void wake() {
        if (!waiter.is_none() && !truthy(waiter.attr("done")())) {
            waiter.attr("set_result")(py::none());
        }
    }
};

// Stops and waits for the batch however the await ends (its jobs may use
// the awaiting frame's locals). The news of its end may still be on its way
// to the loop: it finds the watch gone and does nothing.
struct BatchGuard {
    std::shared_ptr<Batch> batch;
    ~BatchGuard() {
        batch->stop();
        batch->wait();
    }
};

} // namespace detail

// What cancelling the awaiting task does to the work: stop it (no job
// starts any more), or let it finish (work that must not be left half done,
// a clean-up). Either way the cancellation is raised once no job runs.
enum class OnCancel { stop, finish };

// Runs `batch` on `pool` and suspends the calling coroutine until every job
// has ended; `tick()` runs on the loop every `tick_seconds` meanwhile and
// once at the end. A job's exception is raised here. With no pool, the batch
// was started earlier (BatchPool::start) and is only awaited here.
inline Coro run_batch(std::shared_ptr<BatchPool> pool, std::shared_ptr<Batch> batch,
                      std::function<void()> tick, double tick_seconds = 0.1,
                      OnCancel on_cancel = OnCancel::stop) {
    py::object loop = lookup("asyncio", "get_running_loop")();
    auto watch = std::make_shared<detail::BatchWatch>();
    std::shared_ptr<LoopPort> port = port_of(loop);
    // The news holds the watch weakly: released off the loop, it frees no
    // Python object.
    std::weak_ptr<detail::BatchWatch> watched = watch;
    batch->when_finished([port, watched] {
        Completion wake = [watched] {
            if (auto watch = watched.lock()) {
                watch->wake();
            }
        };
        post_to(*port, wake);
    });
    py::cpp_function on_timer([watch](py::object future) {
        if (!truthy(future.attr("done")())) {
            future.attr("set_result")(py::none());
        }
    });
    detail::BatchGuard guard{batch};
    if (pool) {
        pool->start(batch);
    }

    // Suspended at least once, even for a batch that is over at once: a
    // cancellation asked for meanwhile is delivered here, not after the
    // caller's next steps.
    py::object cancellation;
    bool first = true;
    while (first || !batch->finished()) {
        first = false;
        py::object waiter = loop.attr("create_future")();
        watch->waiter = waiter;
        py::object timer = loop.attr("call_later")(tick_seconds, on_timer, waiter);
        try {
            co_await waiter;
        } catch (py::error_already_set &err) {
            timer.attr("cancel")();
            watch->waiter = py::none();
            if (!err.matches(lookup("asyncio", "CancelledError"))) {
                throw;
            }
            // Once the running jobs have ended, the cancellation goes on.
            cancellation = exception_of(err);
            if (on_cancel == OnCancel::stop) {
                batch->stop();
            }
            continue;
        }
        timer.attr("cancel")();
        watch->waiter = py::none();
        if (!cancellation && tick) {
            tick();
        }
    }
    if (cancellation) {
        raise(cancellation);
    }
    if (std::exception_ptr failure = batch->failure()) {
        std::rethrow_exception(failure);
    }
    if (tick) {
        tick();
    }
    co_return py::none();
}

// Runs `work` alone on one of the executor's threads (never Python inside), and
// suspends the calling coroutine until it has ended. Cancelled before it
// starts, stoppable work does not run at all.
inline Coro run_alone(std::shared_ptr<BatchPool> pool, std::function<void()> work,
                         OnCancel on_cancel = OnCancel::stop) {
    auto batch = std::make_shared<Batch>(1, [work = std::move(work)](std::size_t) { work(); });
    Coro running = run_batch(std::move(pool), std::move(batch), nullptr, 0.1, on_cancel);
    co_await std::move(running);
    co_return py::none();
}

} // namespace zrt
