// Waits that let other Python threads run and still honour Ctrl-C: the GIL is
// released while waiting, and signal handlers run between short slices.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <thread>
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

// Sleeps `seconds` without holding the GIL.
inline void sleep(double seconds) {
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + std::chrono::duration<double>(std::max(seconds, 0.0));
    for (;;) {
        check_signals();
        auto left = std::chrono::duration<double>(deadline - clock::now()).count();
        if (left <= 0) {
            return;
        }
        without_gil([left] {
            std::this_thread::sleep_for(
                std::chrono::duration<double>(std::min(left, signal_check_interval)));
        });
    }
}

// Polls `ready()` (called with the GIL held) every `interval` seconds until it
// returns true or `timeout` seconds pass (a negative timeout waits for ever).
// Returns whether it became ready.
template <typename Ready>
bool wait_until(Ready &&ready, double timeout, double interval = signal_check_interval) {
    using clock = std::chrono::steady_clock;
    auto start = clock::now();
    for (;;) {
        if (ready()) {
            return true;
        }
        double waited = std::chrono::duration<double>(clock::now() - start).count();
        if (timeout >= 0 && waited >= timeout) {
            return false;
        }
        double slice = interval;
        if (timeout >= 0) {
            slice = std::min(slice, timeout - waited);
        }
        sleep(slice);
    }
}

} // namespace zrt
