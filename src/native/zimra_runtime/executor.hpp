// The process's one pool of worker threads for native work off the loop.
//
//   zrt::execute([...] { ... });   // with the GIL; the task runs without it
//
// One thread per processor the process may use (usable_cpus), started on
// the first task, shared by every extension module (process_wide), each a
// ServiceThread: at the interpreter's exit they are asked to stop, and a
// forked child starts its own on its first task (PerProcess). A task never
// touches Python: a thread that waited for the GIL would hold up every
// module's work. Results go back to a loop through its port (port.hpp);
// batches limit how many threads work on them at once (batch.hpp).
//
// Tasks run in the order given. A long task holds one thread; one made of
// many pieces (a batch's share) gives way between pieces when other tasks
// wait, going to the back of the queue, so that a large batch delays no
// other module's work for longer than one of its jobs.
//
// Layout across modules: as for the ports (port.hpp), the module that makes
// the table sets its function pointers to its own code, and only that code
// touches the pool's insides.
#pragma once

#include <pybind11/pybind11.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>

#include "per_process.hpp"
#include "posix.hpp"
#include "service.hpp"

namespace zrt {

// A piece of native work for the executor; it may not throw.
using Task = std::function<void()>;

namespace detail {

// The threads' shared state in one process.
struct ExecutorPool {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Task> queue; // under mutex, like the counts
    unsigned count = 0;     // threads started
    unsigned idle = 0;      // threads waiting for a task
};

struct ExecutorTable {
    void (*submit)(Task &task) = nullptr;
    void (*submit_behind)(Task &task) = nullptr;
    bool (*others_waiting)() = nullptr;
    unsigned (*threads)() = nullptr;

    // The creating module's: a forked child starts a pool of its own.
    PerProcess<ExecutorPool> pools;

    static ExecutorTable &get() { return process_wide<ExecutorTable>("zimra.runtime.executor.v2"); }
    void published();
};

inline void executor_serve(ExecutorPool &pool, const ServiceThread &self) {
    for (;;) {
        Task task;
        {
            std::unique_lock lock(pool.mutex);
            ++pool.idle;
            pool.ready.wait(lock, [&] { return !pool.queue.empty() || self.stopping(); });
            --pool.idle;
            if (pool.queue.empty()) {
                return;
            }
            task = std::move(pool.queue.front());
            pool.queue.pop_front();
        }
        task();
        task = nullptr; // a task's captures go without the GIL: they hold no Python object
    }
}

// Starts the threads of a new pool; at least one, or it throws.
inline ExecutorPool *executor_start() {
    auto pool = std::make_unique<ExecutorPool>();
    unsigned wanted = usable_cpus();
    for (unsigned i = 0; i < wanted; ++i) {
        ExecutorPool *serving = pool.get();
        try {
            ServiceThread::start(
                "zimra-executor", [serving](const ServiceThread &self) { executor_serve(*serving, self); },
                [serving] {
                    std::lock_guard lock(serving->mutex);
                    serving->ready.notify_all();
                });
        } catch (std::system_error &) {
            if (i == 0) {
                throw;
            }
            break; // fewer threads than processors still do the work
        }
        std::lock_guard lock(pool->mutex);
        ++pool->count;
    }
    return pool.release();
}

// Any thread, GIL or not (a transfer thread may be first, and the loop's
// thread may be waiting for it): the pool of this process, its threads
// started on the first task.
inline ExecutorPool &executor_pool() { return ExecutorTable::get().pools.get(&executor_start); }

inline void executor_queue(ExecutorPool &pool, Task &task) {
    bool wake = false;
    {
        std::lock_guard lock(pool.mutex);
        pool.queue.push_back(std::move(task));
        // A busy thread may be in a long task (a batch's share, a job that
        // waits for its loop): an idle one is woken for every task.
        wake = pool.idle > 0;
    }
    task = nullptr;
    if (wake) {
        pool.ready.notify_one();
    }
}

// Any thread: a transfer thread hands work over without the GIL.
inline void executor_submit(Task &task) { executor_queue(executor_pool(), task); }

// From a task: the threads run, and the pool is the one they serve.
inline void executor_submit_behind(Task &task) { executor_queue(*ExecutorTable::get().pools.current(), task); }

inline bool executor_others_waiting() {
    ExecutorPool &pool = *ExecutorTable::get().pools.current();
    std::lock_guard lock(pool.mutex);
    return !pool.queue.empty();
}

inline unsigned executor_threads() {
    ExecutorPool *pool = ExecutorTable::get().pools.current();
    if (pool == nullptr) {
        return 0;
    }
    std::lock_guard lock(pool->mutex);
    return pool->count;
}

inline void ExecutorTable::published() {
    submit = &executor_submit;
    submit_behind = &executor_submit_behind;
    others_waiting = &executor_others_waiting;
    threads = &executor_threads;
}

} // namespace detail

// Queues `task` for the executor; any thread (the module's registrar has
// fetched the executor with the GIL). Throws std::system_error when not one
// thread can be started.
inline void execute(Task task) { detail::ExecutorTable::get().submit(task); }

// For a task that does its work in pieces: queues the next piece behind the
// tasks waiting now; on an executor thread, without the GIL.
inline void execute_behind(Task task) { detail::ExecutorTable::get().submit_behind(task); }

// On an executor thread: other tasks wait for a thread, and a task that can
// stop between pieces of its work should let them go first.
inline bool executor_others_waiting() { return detail::ExecutorTable::get().others_waiting(); }

// The executor's threads in this process (0 before the first task); with
// the GIL.
inline unsigned executor_threads() { return detail::ExecutorTable::get().threads(); }

} // namespace zrt
