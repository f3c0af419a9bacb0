// The process's one pool of worker threads for native work off the loop.
//
//   zrt::execute([...] { ... });   // with the GIL; the task runs without it
//
// One thread per processor the process may use (usable_cpus), started on
// the first task, shared by every extension module (process_wide), each a
// ServiceThread: at the interpreter's exit they are asked to stop, and a
// forked child starts its own on its first task. A task never touches
// Python: a thread that waited for the GIL would hold up every module's
// work. Results go back to a loop through its port (port.hpp); batches
// limit how many threads work on them at once (batch.hpp).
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

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <system_error>

#include "posix.hpp"
#include "service.hpp"

namespace zrt {

// A piece of native work for the executor; it may not throw.
using Task = std::function<void()>;

namespace detail {

struct ExecutorTable {
    void (*submit)(Task &task) = nullptr;
    void (*submit_behind)(Task &task) = nullptr;
    bool (*others_waiting)() = nullptr;
    unsigned (*threads)() = nullptr;

    // The creating module's; under `mutex` unless said otherwise. Pointers:
    // a forked child makes new ones, since a thread of the parent may have
    // held the mutex when the process forked.
    std::mutex *mutex = nullptr;
    std::condition_variable *ready = nullptr;
    std::deque<Task> *queue = nullptr;
    // The process the threads run in: set, under the GIL, once the queue is
    // there to take tasks.
    std::atomic<pid_t> pid{0};
    std::atomic<pid_t> starting{0}; // the process whose threads are being started
    unsigned count = 0; // threads started
    unsigned idle = 0;  // threads waiting for a task

    static ExecutorTable &get() { return process_wide<ExecutorTable>("zimra.runtime.executor.v1"); }
    void published();
};

inline void executor_serve(ExecutorTable &pool, std::mutex *mutex, std::condition_variable *ready,
                           std::deque<Task> *queue, const ServiceThread &self) {
    for (;;) {
        Task task;
        {
            std::unique_lock lock(*mutex);
            ++pool.idle;
            ready->wait(lock, [&] { return !queue->empty() || self.stopping(); });
            --pool.idle;
            if (queue->empty()) {
                return;
            }
            task = std::move(queue->front());
            queue->pop_front();
        }
        task();
        task = nullptr; // a task's captures go without the GIL: they hold no Python object
    }
}

// Any thread, GIL or not (a transfer thread may be first, and the loop's
// thread may be waiting for it): starts the threads in this process on the
// first task. One caller starts them; the others wait for the queue.
inline void executor_start(ExecutorTable &pool) {
    pid_t self = ::getpid();
    if (pool.pid.load() == self) {
        return;
    }
    pid_t before = pool.starting.load();
    if (before == self || !pool.starting.compare_exchange_strong(before, self)) {
        while (pool.pid.load() != self && pool.starting.load() == self) {
            std::this_thread::yield();
        }
        if (pool.pid.load() != self) {
            throw std::system_error(EAGAIN, std::generic_category(), "starting the executor");
        }
        return;
    }
    // In a forked child the parent's threads do not exist and its queue and
    // mutex may be in any state: both are left behind.
    pool.mutex = new std::mutex();
    pool.ready = new std::condition_variable();
    pool.queue = new std::deque<Task>();
    pool.count = 0;
    pool.idle = 0;
    pool.pid.store(::getpid());
    unsigned wanted = usable_cpus();
    for (unsigned i = 0; i < wanted; ++i) {
        std::mutex *mutex = pool.mutex;
        std::condition_variable *ready = pool.ready;
        std::deque<Task> *queue = pool.queue;
        try {
            ServiceThread::start(
                "zimra-executor",
                [&pool, mutex, ready, queue](const ServiceThread &self) {
                    executor_serve(pool, mutex, ready, queue, self);
                },
                [mutex, ready] {
                    std::lock_guard lock(*mutex);
                    ready->notify_all();
                });
        } catch (std::system_error &) {
            if (i == 0) {
                pool.pid.store(0);
                pool.starting.store(0);
                throw;
            }
            break; // fewer threads than processors still do the work
        }
        std::lock_guard lock(*mutex);
        ++pool.count;
    }
}

inline void executor_queue(ExecutorTable &pool, Task &task) {
    bool wake = false;
    {
        std::lock_guard lock(*pool.mutex);
        pool.queue->push_back(std::move(task));
        // A busy thread may be in a long task (a batch's share, a job that
        // waits for its loop): an idle one is woken for every task.
        wake = pool.idle > 0;
    }
    task = nullptr;
    if (wake) {
        pool.ready->notify_one();
    }
}

// Any thread: a transfer thread hands work over without the GIL.
inline void executor_submit(Task &task) {
    ExecutorTable &pool = ExecutorTable::get();
    executor_start(pool);
    executor_queue(pool, task);
}

// From a task: the threads run, and the pool's state is the one they see.
inline void executor_submit_behind(Task &task) { executor_queue(ExecutorTable::get(), task); }

inline bool executor_others_waiting() {
    ExecutorTable &pool = ExecutorTable::get();
    std::lock_guard lock(*pool.mutex);
    return !pool.queue->empty();
}

inline unsigned executor_threads() {
    ExecutorTable &pool = ExecutorTable::get();
    if (pool.pid.load() != ::getpid()) {
        return 0;
    }
    std::lock_guard lock(*pool.mutex);
    return pool.count;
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
