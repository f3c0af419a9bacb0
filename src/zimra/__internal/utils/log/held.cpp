// The watch behind zimra.__internal.utils.held_output: after a Ctrl-C (or a
// SIGTERM or SIGHUP), an output stream that takes nothing for a while is
// given up, so that no thread stuck writing to it holds the way out.
#include "held.hpp"

#include <zimra_runtime/errors.hpp>
#include <zimra_runtime/service.hpp>

#include <pybind11/stl.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <system_error>
#include <vector>

namespace zimra_log {
namespace py = pybind11;

namespace {

// How often a held stream is looked at again.
constexpr int look_again_ms = 50;

// True while `fd` is open and has no room for a single byte. An output whose
// reader has gone reports an error instead: writes to it fail at once.
bool held(int fd) {
    pollfd want{fd, POLLOUT, 0};
    return ::poll(&want, 1, 0) == 0;
}

// Waits up to `ms` (-1: without end) for `wakeup` or the stop; false once
// the thread is asked to stop.
bool wait_for(int wakeup, int stop, int ms, const zrt::ServiceThread &self) {
    pollfd fds[2] = {{wakeup, POLLIN, 0}, {stop, POLLIN, 0}};
    int result = ::poll(fds, 2, ms);
    return !(self.stopping() || (result > 0 && (fds[1].revents & POLLIN) != 0));
}

using clock = std::chrono::steady_clock;

// How often the main thread is woken again while it has not shown that it
// ran the handlers of the signals it was woken for.
constexpr int wake_again_ms = 20;

// How many times the wake signal's Python handler has run. Python runs its
// handlers on the main thread only, when that thread checks for signals.
std::atomic<std::uint64_t> wake_handlers_run{0};

// Wakes the main thread with a signal whose handler only counts its runs, so
// that it runs the handlers of signals that another thread took.
//
// A wake signal that comes while the main thread is on its way into a wait
// (past its last check for signals, in the select's own code) only runs the
// C handler and interrupts nothing: the thread then sleeps on in a wait with
// no end. So the wake is sent again every `wake_again_ms` until the wake
// signal's Python handler has run, which it does in a check for signals that
// also ran every handler of a lower number, SIGINT's among them.
class MainWaker {
public:
    MainWaker(pthread_t thread, int signal) : thread_(thread), signal_(signal) {}

    int signal() const { return signal_; }

    void wake() {
        seen_ = wake_handlers_run.load();
        pending_ = true;
        send();
    }

    // Sends the wake again when it is due; the milliseconds until it is due
    // next, or -1 once the main thread has run the handlers.
    int look() {
        if (!pending_) {
            return -1;
        }
        if (wake_handlers_run.load() != seen_) {
            pending_ = false;
            return -1;
        }
        clock::time_point now = clock::now();
        if (now >= due_) {
            send();
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(due_ - now).count();
        return static_cast<int>(std::clamp<long long>(left, 1, wake_again_ms));
    }

private:
    void send() {
        ::pthread_kill(thread_, signal_);
        due_ = clock::now() + std::chrono::milliseconds(wake_again_ms);
    }

    pthread_t thread_;
    int signal_;
    bool pending_ = false;
    std::uint64_t seen_ = 0;
    clock::time_point due_{};
};

// Whether signal `number` begins the way out. A service manager stops a
// program with SIGTERM, and a terminal that closes sends SIGHUP; a command
// that serves until stopped takes both as it takes a Ctrl-C, and its way out
// must not wait on a stuck output either. A command that does not take them
// is ended by them, and the watch with it.
bool stops(int number) {
    return number == SIGINT || number == SIGTERM || number == SIGHUP;
}

// Reads what the signal wake-up descriptor holds (signal numbers, a byte
// each); true when a stop (see `stops`) is among them.
//
// The system hands a process's signal to any thread that does not block it
// (when the main thread has another one pending, say). Python's handler
// then runs on that thread and writes here, and the main thread, waiting in
// a select with no end as an idle event loop does, is woken by that write
// only when the descriptor is its own. This one is the watch's: for each
// signal but the wake signal itself, the main thread is woken.
bool drained_a_stop(int wakeup, MainWaker &main) {
    unsigned char numbers[512];
    bool interrupted = false;
    bool wake = false;
    for (;;) {
        ssize_t count = ::read(wakeup, numbers, sizeof numbers);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        for (ssize_t i = 0; i < count; ++i) {
            interrupted = interrupted || stops(numbers[i]);
            wake = wake || numbers[i] != main.signal();
        }
    }
    if (wake) {
        main.wake();
    }
    return interrupted;
}

void watch(int wakeup, MainWaker main, std::vector<int> left, double grace, PyObject *give_up, int stop,
           const zrt::ServiceThread &self) {
    // The descriptor must never fill: Python writes a byte per signal.
    ::fcntl(wakeup, F_SETFL, ::fcntl(wakeup, F_GETFL) | O_NONBLOCK);
    bool interrupted = false;
    std::map<int, clock::time_point> held_since;
    for (;;) {
        interrupted = drained_a_stop(wakeup, main) || interrupted;
        int next = main.look();
        clock::time_point now = clock::now();
        for (auto fd = left.begin(); interrupted && fd != left.end();) {
            if (!held(*fd)) {
                held_since.erase(*fd);
                ++fd;
                continue;
            }
            clock::time_point since = held_since.try_emplace(*fd, now).first->second;
            if (std::chrono::duration<double>(now - since).count() < grace) {
                ++fd;
                continue;
            }
            // Pointing the stream elsewhere and waking Python's threads is
            // Python's to do; the GIL is free, since a thread stuck in a write
            // or on the stream's lock waits without it.
            zrt::with_gil([&] {
                try {
                    py::handle callback{give_up};
                    callback(*fd);
                } catch (py::error_already_set &error) {
                    zrt::discard_as_unraisable(error, "giving up a held output");
                }
            });
            fd = left.erase(fd);
        }
        if (interrupted && !left.empty()) {
            next = next < 0 ? look_again_ms : std::min(next, look_again_ms);
        }
        if (!wait_for(wakeup, stop, next, self)) {
            return;
        }
    }
}

// Starts the watch on a service thread of its own: it waits on `wakeup` (the
// read end of the signal wake-up descriptor) for a stop, then calls
// `give_up(fd)` for each of `streams` once it has taken nothing for `grace`
// seconds in a row. Called from the main thread, which every signal read
// from `wakeup` wakes with `wake`.
void watch_held_streams(int wakeup, std::vector<int> streams, double grace, py::object give_up, int wake) {
    MainWaker main{::pthread_self(), wake};
    int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop < 0) {
        throw std::system_error(errno, std::generic_category(), "couldn't watch the output");
    }
    // Kept for the life of the process: the watch may still run at its end.
    PyObject *callback = give_up.release().ptr();
    zrt::ServiceThread::start(
        "zimra-held-output",
        [wakeup, main, streams = std::move(streams), grace, callback, stop](const zrt::ServiceThread &self) {
            watch(wakeup, main, streams, grace, callback, stop, self);
        },
        [stop] {
            std::uint64_t one = 1;
            [[maybe_unused]] ssize_t written = ::write(stop, &one, sizeof one);
        });
}

} // namespace

void register_held(py::module_ &m) {
    m.def("_watch_held_streams", &watch_held_streams, py::arg("wakeup"), py::arg("streams"), py::arg("grace"),
          py::arg("give_up"), py::arg("wake"),
          "After a Ctrl-C, SIGTERM or SIGHUP read from `wakeup`, calls `give_up(fd)` for each of "
          "`streams` that has taken nothing for `grace` seconds in a row; on a service thread of the "
          "runtime. Every "
          "signal read from `wakeup` wakes the calling (main) thread with signal `wake`, again and "
          "again until `_wake_handler` has run there.");
    m.def(
        "_wake_handler", [](py::args) { wake_handlers_run.fetch_add(1); },
        "The Python handler of the signal `wake` given to `_watch_held_streams`: it tells the "
        "watch that the main thread has run the handlers of the signals it was woken for.");
}

} // namespace zimra_log
