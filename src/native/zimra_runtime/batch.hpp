// Native work off the event loop: batches of jobs that run on worker threads
// without the GIL, awaited by a coroutine on the loop while the loop goes on
// serving its other tasks.
//
//   auto pool = std::make_shared<zrt::BatchPool>(zrt::usable_cpus());
//   auto batch = std::make_shared<zrt::Batch>(count, [&](std::size_t i) {
//       ...                                  // file work; never Python
//   });
//   co_await zrt::run_batch(pool, batch, [&] { bar.attr("update")(...); });
//
// A job never touches a Python object: the workers never wait for the GIL,
// so nothing that holds the GIL can deadlock with them. The loop learns of a
// batch's end through a descriptor it watches (no polling), and `tick` runs on
// the loop between waits (progress bars, about ten times a second).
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

#include <sys/eventfd.h>
#include <unistd.h>

#include "coro.hpp"
#include "errors.hpp"
#include "lookup.hpp"
#include "posix.hpp"
#include "python.hpp"

namespace zrt {
namespace py = pybind11;

// A descriptor that an event loop watches and any thread rings, without the
// GIL.
class LoopBell {
public:
    LoopBell() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (fd_ < 0) {
            throw std::system_error(errno, std::generic_category(), "eventfd");
        }
    }
    LoopBell(const LoopBell &) = delete;
    LoopBell &operator=(const LoopBell &) = delete;
    ~LoopBell() { ::close(fd_); }

    int fd() const { return fd_; }
    void ring() noexcept {
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(fd_, &one, sizeof one);
    }
    // The loop's side, once woken.
    void quiet() noexcept {
        std::uint64_t count = 0;
        [[maybe_unused]] auto got = ::read(fd_, &count, sizeof count);
    }

private:
    int fd_;
};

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
    // No job starts any more. Long jobs look at stopped() and end early.
    void stop() noexcept { stopped_.store(true); }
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

    // The loop side's bell, rung once the batch has finished. Set it before
    // the batch starts.
    void ring_when_finished(std::shared_ptr<LoopBell> bell) { bell_ = std::move(bell); }

    // A worker's share of the batch: jobs until none is left.
    void work() {
        {
            std::lock_guard lock(mutex_);
            if (finished_) {
                return;
            }
            ++working_;
        }
        std::exception_ptr failed;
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
        }
        leave(failed);
    }

    // For a batch that no worker needs to see: finished at once.
    void finish_empty() { leave(nullptr, true); }

private:
    void leave(std::exception_ptr failed, bool empty = false) {
        std::shared_ptr<LoopBell> bell;
        {
            std::lock_guard lock(mutex_);
            if (failed && !failure_) {
                failure_ = failed;
            }
            if (!empty) {
                --working_;
            }
            bool exhausted = stopped() || next_.load() >= limit_.load();
            if (working_ > 0 || !exhausted || finished_) {
                return;
            }
            finished_ = true;
            bell = bell_;
        }
        ended_.notify_all();
        if (bell) {
            bell->ring();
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
    std::shared_ptr<LoopBell> bell_;
};

// Threads that run one batch at a time, all of them on its jobs.
class BatchPool {
public:
    explicit BatchPool(unsigned threads) {
        threads = std::max(1u, threads);
        threads_.reserve(threads);
        try {
            for (unsigned i = 0; i < threads; ++i) {
                threads_.emplace_back([this] { serve(); });
            }
        } catch (...) {
            close();
            throw;
        }
    }
    BatchPool(const BatchPool &) = delete;
    BatchPool &operator=(const BatchPool &) = delete;
    // Stops the batch running, if any, and ends the threads.
    ~BatchPool() { close(); }

    unsigned size() const { return static_cast<unsigned>(threads_.size()); }

    void start(std::shared_ptr<Batch> batch) {
        if (batch->count() == 0) {
            batch->finish_empty();
            return;
        }
        {
            std::lock_guard lock(mutex_);
            current_ = std::move(batch);
            ++generation_;
        }
        changed_.notify_all();
    }

private:
    void serve() {
        std::uint64_t seen = 0;
        for (;;) {
            std::shared_ptr<Batch> batch;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return closing_ || generation_ != seen; });
                if (closing_) {
                    return;
                }
                seen = generation_;
                batch = current_;
            }
            batch->work();
        }
    }

    void close() {
        std::shared_ptr<Batch> batch;
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
            batch = std::move(current_);
        }
        if (batch) {
            batch->stop();
        }
        changed_.notify_all();
        for (std::thread &thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }

    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::shared_ptr<Batch> current_;
    std::uint64_t generation_ = 0;
    bool closing_ = false;
};

namespace detail {

// What the loop's callbacks share with a waiting run_batch.
struct BatchWatch {
    std::shared_ptr<LoopBell> bell = std::make_shared<LoopBell>();
    py::object waiter = py::none(); // the future the coroutine awaits now

    void wake() {
        if (!waiter.is_none() && !truthy(waiter.attr("done")())) {
            waiter.attr("set_result")(py::none());
        }
    }
};

// Stops and waits for the batch however the await ends, then stops
// watching. The await's own ending stops watching before the guard goes:
// Python code run from a destructor could swallow an interrupt.
struct BatchGuard {
    std::shared_ptr<Batch> batch;
    py::object loop;
    int fd;
    bool watching = true;

    void stop_watching() {
        watching = false;
        loop.attr("remove_reader")(fd);
    }
    ~BatchGuard() {
        batch->stop();
        batch->wait();
        if (!watching) {
            return;
        }
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        try {
            stop_watching();
        } catch (py::error_already_set &err) {
            // Ending with a failure of its own already: an interrupt that
            // came meanwhile adds nothing to it.
            if (std::uncaught_exceptions() == 0) {
                err.discard_as_unraisable("ending a batch of native work");
            }
        }
        PyErr_Restore(type, value, trace);
    }
};

} // namespace detail

// What cancelling the awaiting task does to the work: stop it (no job
// starts any more), or let it finish (work that must not be left half done,
// a clean-up). Either way the cancellation is raised once no job runs.
enum class OnCancel { stop, finish };

// Runs `batch` on `pool` and suspends the calling coroutine until every job
// has ended; `tick()` runs on the loop every `tick_seconds` meanwhile and
// once at the end. A job's exception is raised here.
inline Coro run_batch(std::shared_ptr<BatchPool> pool, std::shared_ptr<Batch> batch,
                      std::function<void()> tick, double tick_seconds = 0.1,
                      OnCancel on_cancel = OnCancel::stop) {
    py::object loop = lookup("asyncio", "get_running_loop")();
    auto watch = std::make_shared<detail::BatchWatch>();
    batch->ring_when_finished(watch->bell);
    py::cpp_function on_bell([watch] {
        watch->bell->quiet();
        watch->wake();
    });
    py::cpp_function on_timer([watch](py::object future) {
        if (!truthy(future.attr("done")())) {
            future.attr("set_result")(py::none());
        }
    });
    loop.attr("add_reader")(watch->bell->fd(), on_bell);
    detail::BatchGuard guard{batch, loop, watch->bell->fd()};
    pool->start(batch);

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
    guard.stop_watching();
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

// Runs `work` alone on one of the pool's threads (never Python inside), and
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
