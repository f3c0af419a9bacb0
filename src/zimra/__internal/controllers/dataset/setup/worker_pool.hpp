// A pool of worker threads for the converters' file work, watched by the
// calling thread.
#pragma once

#include <pybind11/pybind11.h>

#include <zimra_runtime/runtime.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace zimra_dataset_setup {
namespace py = pybind11;

// Processors this process may run on.
unsigned usable_cpus();

// Runs job(i) for every i below `count` on `threads` threads. The calling
// thread holds the GIL only between waits: it runs `tick()` about every 50 ms
// (progress bars) and the signal handlers; a KeyboardInterrupt stops the
// workers after their current job and is raised once they have all ended.
template <typename Job, typename Tick>
void run_parallel(std::size_t count, unsigned threads, Job &&job, Tick &&tick) {
    if (count == 0) {
        tick();
        return;
    }
    threads = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(count)));
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable finished_changed;
    unsigned finished = 0;
    std::exception_ptr failure;

    auto worker = [&] {
        try {
            while (!stop.load(std::memory_order_relaxed)) {
                std::size_t index = next.fetch_add(1);
                if (index >= count) {
                    break;
                }
                job(index);
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex);
            if (!failure) {
                failure = std::current_exception();
            }
            stop = true;
        }
        std::lock_guard<std::mutex> lock(mutex);
        ++finished;
        finished_changed.notify_all();
    };

    std::vector<std::thread> pool;
    auto join_all = [&] {
        zrt::without_gil([&] {
            for (std::thread &thread : pool) {
                if (thread.joinable()) {
                    thread.join();
                }
            }
        });
    };
    try {
        pool.reserve(threads);
        for (unsigned i = 0; i < threads; ++i) {
            pool.emplace_back(worker);
        }
        for (;;) {
            bool done = zrt::without_gil([&] {
                std::unique_lock<std::mutex> lock(mutex);
                return finished_changed.wait_for(lock, std::chrono::milliseconds(50),
                                                 [&] { return finished == pool.size(); });
            });
            tick();
            if (done) {
                break;
            }
            zrt::check_signals();
        }
    } catch (...) {
        stop = true;
        // The pending Python error stays set on this thread while it waits.
        py::object error = zrt::fetch_error();
        join_all();
        if (error) {
            zrt::raise(error);
        }
        throw;
    }
    join_all();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

} // namespace zimra_dataset_setup
