// A long walk on the loop's thread shares the loop: it works for a slice at a
// time and gives the loop back between slices, so that the loop's other tasks
// (the machine agent's answers to the platform, a progress bar) go on.
//
//   zrt::Slices slices(std::chrono::milliseconds(10));
//   for (...) {
//       if (slices.due()) {
//           py::object pause = slices.pause();
//           co_await pause;
//       }
//       ...one step...
//   }
//
// A task whose timer falls due during a slice runs only two slices later (the
// loop takes the timer at its next turn, and the timer's future wakes the
// task at the turn after): a sleeper waits up to three slices.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>

namespace zrt {
namespace py = pybind11;

class Slices {
public:
    using clock = std::chrono::steady_clock;

    explicit Slices(clock::duration length) : length_(length) {}

    // True once the current slice is over: the walk awaits pause() then.
    bool due() const { return clock::now() - start_ >= length_; }

    // asyncio.sleep(0), to await, and a new slice from now on.
    py::object pause() {
        start_ = clock::now();
        return py::module_::import("asyncio").attr("sleep")(0);
    }

private:
    clock::duration length_;
    clock::time_point start_ = clock::now();
};

} // namespace zrt
