// Long walks share the loop: a manifest may name a hundred thousand files, a
// split as many images, and the agent must go on answering the platform
// while the dataset's jobs read, compare and schedule them.
//
//   zimra_dataset_setup::LoopSlices slices(std::chrono::milliseconds(5));
//   for (...) {
//       if (slices.due()) {
//           py::object pause = slices.pause();
//           co_await pause;
//       }
//       ...
//   }
#pragma once

#include <pybind11/pybind11.h>

#include <zimra_runtime/lookup.hpp>

#include <chrono>

namespace zimra_dataset_setup {
namespace py = pybind11;

class LoopSlices {
public:
    using clock = std::chrono::steady_clock;

    explicit LoopSlices(clock::duration length) : length_(length) {}

    // True once the current slice is over: the caller awaits pause().
    bool due() const { return clock::now() - start_ >= length_; }

    // The loop's turn (asyncio.sleep(0)); the next slice starts now.
    py::object pause() {
        start_ = clock::now();
        return zrt::global("asyncio").attr("sleep")(0);
    }

private:
    clock::duration length_;
    clock::time_point start_ = clock::now();
};

} // namespace zimra_dataset_setup
