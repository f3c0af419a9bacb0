// Waiting for a descriptor in an idle loop's place.
//
//   zrt::IdleWait idle_;                   // one per loop, used on the loop's thread
//   if (idle_.wait(loop, fd, 1.0)) {       // in a callback or a task's step, with the GIL
//       take_news_of(fd);                  // `fd` is readable
//   }                                      // else the loop waits, as it would have
//
// A task that sent a request to a nearby server and finds no reply yet would
// let the loop wait for it: two turns of the loop (the descriptor's news,
// then the task's wake-up) and a Python step each, for every request. When
// the loop has nothing else to do (no callback ready, no timer due, not
// stopping), its next step is its own wait in its selector: wait() waits
// instead, on `fd` and on the loop's selector together, until either has
// news, the loop's next timer is due or `limit` seconds pass. The loop's own
// news, a timer or a signal ends the wait with false, and the loop sees it on
// its next turn, as it would have.
//
// A thread put to sleep is woken through the kernel (and, in a virtual
// machine, through the host), which costs more than a nearby server takes to
// answer. So after a wait that ended within `quick_wake`, the next one first
// polls for up to `spin_limit` before it sleeps; one that took longer stops
// the polling until a wait ends quickly again: a distant server costs no
// processor time, a slowish one at most a tenth of it.
//
// Why it stands apart from every other way to wait (wait.hpp, the loop's
// port): it stands in for the loop's own wait, so it must know that the loop
// has nothing else to do, and asyncio tells that only through private fields
// (_ready, _scheduled, _stopping, _selector). Only asyncio's own loops whose
// fields have the shape read here are stood in for; any other loop (uvloop,
// or asyncio's after a new Python changed them) waits as usual, a slower
// path. stands_in_for() says which, so that a test can hold it true for this
// Python's loops.
#pragma once

#include <pybind11/pybind11.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include "errors.hpp"
#include "lookup.hpp"
#include "python.hpp"
#include "wait.hpp"

namespace zrt {
namespace py = pybind11;

class IdleWait {
public:
    static constexpr double spin_limit = 100e-6;
    static constexpr double quick_wake = 1e-3;

    // Whether waits on `loop` can be stood in for; with the GIL.
    static bool stands_in_for(py::handle loop) { return selector_of(loop) >= 0; }

    // True when `fd` is readable; false when the loop is to wait instead.
    // With the GIL, on the loop's thread, while the loop runs.
    bool wait(py::handle loop, int fd, double limit) {
        if (selector_fd_ == -1) {
            return false;
        }
        double wait = limit;
        try {
            if (selector_fd_ == -2) {
                selector_fd_ = selector_of(loop);
                if (selector_fd_ < 0) {
                    return false;
                }
            }
            wait = std::min(wait, idle_time(loop));
        } catch (py::error_already_set &err) {
            discard_as_unraisable(err, "waiting in the loop's place");
            selector_fd_ = -1;
            return false;
        }
        if (wait <= 0) {
            return false;
        }
        ::pollfd fds[2] = {{fd, POLLIN, 0}, {selector_fd_, POLLIN, 0}};
        double started = now();
        int count = without_gil([&] { return poll(fds, wait, started); });
        woke_quickly_ = now() - started <= quick_wake;
        return count > 0 && (fds[0].revents & POLLIN) != 0;
    }

private:
    static double now() {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }

    // The descriptor of the loop's selector, or -1 for a loop of another
    // shape.
    static int selector_of(py::handle loop) {
        py::object base = lookup("asyncio", "BaseEventLoop");
        if (!py::isinstance(loop, base) || !py::isinstance(py::getattr(loop, "_ready", py::none()),
                                                            lookup("collections", "deque")) ||
            !py::isinstance<py::list>(py::getattr(loop, "_scheduled", py::none())) ||
            !py::isinstance<py::bool_>(py::getattr(loop, "_stopping", py::none())) ||
            !py::hasattr(lookup("asyncio", "TimerHandle"), "when") || !py::hasattr(loop, "_selector") ||
            !py::hasattr(loop.attr("_selector"), "fileno")) {
            return -1;
        }
        return std::max(-1, loop.attr("_selector").attr("fileno")().cast<int>());
    }

    // How long the loop would wait now: 0 when it has work, else until its
    // next timer (a long time without one).
    static double idle_time(py::handle loop) {
        if (truthy(loop.attr("_stopping")) || py::len(loop.attr("_ready")) != 0) {
            return 0;
        }
        py::object scheduled = loop.attr("_scheduled");
        if (py::len(scheduled) == 0) {
            return 1e9;
        }
        return scheduled[py::int_(0)].attr("when")().cast<double>() - loop.attr("time")().cast<double>();
    }

    // Without the GIL.
    int poll(::pollfd (&fds)[2], double wait, double started) const {
        if (woke_quickly_) {
            ::timespec at_once{0, 0};
            double spin_end = started + std::min(wait, spin_limit);
            do {
                int polled = ::ppoll(fds, 2, &at_once, nullptr);
                if (polled != 0) {
                    return polled;
                }
            } while (now() < spin_end);
        }
        auto nanoseconds = static_cast<long long>(wait * 1e9);
        ::timespec until{static_cast<time_t>(nanoseconds / 1000000000), static_cast<long>(nanoseconds % 1000000000)};
        return ::ppoll(fds, 2, &until, nullptr);
    }

    // The loop's selector: -2 not known yet, -1 a loop whose waits are not
    // stood in for.
    int selector_fd_ = -2;
    bool woke_quickly_ = false;
};

} // namespace zrt
