// Waits that let other Python threads run and still honour Ctrl-C: the GIL is
// released while waiting, and signal handlers run between short slices.
//
//   zrt::Changes changes;                        // shared by the threads
//   changes.change([&] { done = true; });        // any thread: wakes the waiters
//   changes.wait_until([&] { return done; });    // with the GIL; Ctrl-C ends it
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <type_traits>

#include "service.hpp"

namespace zrt {
namespace py = pybind11;

// How long one GIL-free slice lasts before signals are checked again.
inline constexpr double signal_check_interval = 0.05;

// Runs `work` with the GIL released and returns what it returns; the GIL is
// back however it ends. The one way zimra code lets go of the GIL: `work`
// must not touch Python objects. Past the interpreter's exit the GIL is not
// taken back at all (service.hpp): the thread waits for the process to end.
template <typename Work>
auto without_gil(Work &&work) -> std::invoke_result_t<Work &> {
    struct Back {
        detail::ProcessRuntime &runtime;
        PyThreadState *saved;
        ~Back() { runtime.restore_thread(saved); }
    } back{detail::ProcessRuntime::get(), PyEval_SaveThread()};
    return work();
}

// Raises the pending signal handler's error (KeyboardInterrupt) if any.
inline void check_signals() {
    if (PyErr_CheckSignals() != 0) {
        throw py::error_already_set();
    }
}

// State that some threads change and others wait on. Each change wakes the
// waiters at once: a waiter sleeps on the change itself, never polls for it.
// What a waiter tests with the GIL (Python fields) is seen at its next
// slice, at most `signal_check_interval` later.
class Changes {
public:
    Changes() = default;
    Changes(const Changes &) = delete;
    Changes &operator=(const Changes &) = delete;

    // Runs `change` under the lock and wakes every waiter; any thread, GIL
    // or not. `change` must not touch Python objects.
    template <typename Change>
    auto change(Change &&change) -> std::invoke_result_t<Change &> {
        struct Wake {
            Changes &changes;
            ~Wake() { changes.changed_.notify_all(); }
        } wake{*this};
        std::lock_guard lock(mutex_);
        ++count_;
        return change();
    }
    void notify() {
        change([] {});
    }

    // Runs `read` under the lock, for state that change() changes.
    template <typename Read>
    auto read(Read &&read) -> std::invoke_result_t<Read &> {
        std::lock_guard lock(mutex_);
        return read();
    }

    // How many changes there have been: the mark of wait_after().
    std::uint64_t count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

    // Sleeps without the GIL until a change after `seen`, or `timeout`
    // seconds. With the GIL.
    void wait_after(std::uint64_t seen, double timeout) {
        without_gil([&] {
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, std::chrono::duration<double>(timeout), [&] { return count_ != seen; });
        });
    }

    // Sleeps without the GIL until `ready()` (read under the lock) or
    // `timeout` seconds; returns ready(). With the GIL. Signals wait for the
    // end of the sleep: keep it short where Ctrl-C must end it.
    template <typename Ready>
    bool wait_for(Ready &&ready, double timeout) {
        return without_gil([&] {
            std::unique_lock lock(mutex_);
            return changed_.wait_for(lock, std::chrono::duration<double>(timeout), ready);
        });
    }

    // Waits until `done()` (called with the GIL) is true, checking it after
    // each change and each slice, and the signals between slices: a Ctrl-C's
    // KeyboardInterrupt ends the wait. With the GIL.
    template <typename Done>
    void wait_until(Done &&done) {
        for (;;) {
            std::uint64_t seen = count();
            if (done()) {
                return;
            }
            wait_after(seen, signal_check_interval);
            check_signals();
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t count_ = 0;
};

} // namespace zrt
