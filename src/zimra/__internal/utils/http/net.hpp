// Socket waits for the native transfer engine: every wait is cut into short
// slices so that a stopped transfer lets go of its thread quickly.
#pragma once

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

namespace zimra_http::net {

// The owner stopped the transfer; nothing is reported any more.
struct Stopped {};

// A wait ran past its limit.
struct Timeout : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr int stop_check_ms = 100;

// Waits until `fd` is readable (or writable), at most `timeout` seconds.
inline void wait(int fd, bool for_write, double timeout, const std::atomic<bool> &stop) {
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + std::chrono::duration<double>(timeout);
    for (;;) {
        if (stop.load(std::memory_order_relaxed)) {
            throw Stopped{};
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now())
                        .count();
        if (left <= 0) {
            throw Timeout("timed out");
        }
        pollfd p{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
        int slice = static_cast<int>(left < stop_check_ms ? left : stop_check_ms);
        int r = ::poll(&p, 1, slice);
        if (r > 0) {
            return; // ready, or an error the next call will report
        }
        if (r < 0 && errno != EINTR) {
            throw std::runtime_error(std::string("poll failed: ") + std::strerror(errno));
        }
    }
}

} // namespace zimra_http::net
