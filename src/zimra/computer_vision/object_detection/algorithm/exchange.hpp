// The state of one Socket.IO exchange with the algorithm server, shared by
// the client's event handlers (on the client's threads) and the thread that
// waits for the exchange: the caller of a detection or a training run, the
// consumer of its sequence, the back-pressure thread.
//
// Each exchange waits on its own state, so two runs in one process never end
// each other's wait. Waiters sleep on its changes with the GIL released
// (zrt::Changes); the sleep is short, so fields that a program sets directly
// on an iterator are still seen, and signal handlers (Ctrl-C) run between
// sleeps.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <zimra_runtime/errors.hpp>
#include <zimra_runtime/wait.hpp>

namespace zimra_od {
namespace py = pybind11;

// How long a waiter sleeps before it looks at Python fields again.
inline constexpr double wait_slice = 0.05;

// The engine runs each received message on a thread of its own, so the
// messages a server sent just before closing may still be on their way to
// their handlers when the disconnection is seen. A lost connection counts
// only once this long has passed without them.
inline constexpr double lost_grace = 0.2;

class Exchange {
public:
    using clock = std::chrono::steady_clock;

    std::uint64_t generation() { return changes_.count(); }

    void notify() { changes_.notify(); }

    // Sleeps without the GIL until notify() moves past `seen`, or `timeout`.
    void wait(std::uint64_t seen, double timeout) { changes_.wait_after(seen, timeout); }

    // Sleeps without the GIL for `seconds`, or until close(). True if closed.
    bool sleep_unless_closed(double seconds) {
        return changes_.wait_for([&] { return closed_; }, seconds);
    }

    // Waits (GIL held between slices) until `done()`, checking signals on
    // every pass; `done` runs with the GIL.
    template <typename Done>
    void wait_until(Done &&done) {
        changes_.wait_until(std::forward<Done>(done));
    }

    void set(bool Exchange::*flag) {
        changes_.change([&] { this->*flag = true; });
    }
    bool get(bool Exchange::*flag) {
        return changes_.read([&] { return this->*flag; });
    }

    void close() { set(&Exchange::closed_); }

    // True for the first caller only: the client is disconnected once. A
    // second disconnect() while the first is under way empties the
    // engine's send queue, end mark included, and its writer thread then
    // lingers for a whole ping timeout.
    bool claim_disconnect() {
        return changes_.read([&] { return !std::exchange(disconnecting_, true); });
    }
    bool closed() { return get(&Exchange::closed_); }

    void mark_lost() {
        changes_.change([&] {
            if (!lost_at_) {
                lost_at_ = clock::now();
            }
        });
    }
    bool lost() {
        return changes_.read([&] { return lost_at_.has_value(); });
    }
    // Lost, and the grace for messages still on their way has passed.
    bool lost_for_good() {
        return changes_.read([&] {
            return lost_at_ && std::chrono::duration<double>(clock::now() - *lost_at_).count() >= lost_grace;
        });
    }

    // The first failure of the exchange, raised later on the waiting thread.
    // GIL held.
    void fail(py::object exc) {
        if (!failure_) {
            failure_ = std::move(exc);
        }
        notify();
    }
    const py::object &failure() const { return failure_; }
    [[noreturn]] void raise_failure() {
        zrt::raise(failure_);
    }

    // The server asked for the run to go on (video loaded, training request
    // sent); the run ended as the protocol says; the program was interrupted.
    bool ready_ = false;
    bool ended_ = false;
    bool interrupted_ = false;

private:
    zrt::Changes changes_;
    bool closed_ = false;
    bool disconnecting_ = false;
    std::optional<clock::time_point> lost_at_;
    py::object failure_;
};

using ExchangePtr = std::shared_ptr<Exchange>;

// The exchange of an iterator object, kept under its private `__exchange`.
ExchangePtr exchange_of(py::handle self, const char *cls);

// Closes the exchange's connection, unless it is already being closed,
// without letting a failure to do so escape.
void disconnect_quietly(Exchange &exchange, py::handle sio);

// The same on a thread of its own, for the client's event handlers: a
// handler that disconnects waits on the very threads that run it.
void disconnect_later(Exchange &exchange, py::handle sio);

// The text of an "error_ocurred" event. A server that sent none still
// reported an error, and the exception says so instead of being empty.
py::object reported_error_text(const py::args &args);

// What get_detections and get_metrics hand out: items taken by the derived
// stream's take(), until it ends. A failure, close(), or dropping the stream
// releases it: the exchange closes and the connection goes.
template <typename Derived>
class IteratorStream {
public:
    IteratorStream(py::object iterator, const char *cls)
        : iterator_(std::move(iterator)), exchange_(exchange_of(iterator_, cls)) {}
    IteratorStream(const IteratorStream &) = delete;
    IteratorStream &operator=(const IteratorStream &) = delete;

    ~IteratorStream() {
        if (!done_ && !_Py_IsFinalizing()) {
            try {
                release();
            } catch (py::error_already_set &) {
            } catch (std::exception &) {
            }
        }
    }

    py::object next() {
        if (done_) {
            throw py::stop_iteration();
        }
        try {
            return static_cast<Derived *>(this)->take();
        } catch (py::stop_iteration &) {
            throw;
        } catch (...) {
            if (!done_) {
                release();
            }
            throw;
        }
    }

    void close() {
        if (!done_) {
            release();
        }
    }

protected:
    void release() {
        done_ = true;
        exchange_->close();
        disconnect_quietly(*exchange_, iterator_.attr("sio"));
    }

    py::object iterator_;
    ExchangePtr exchange_;
    bool done_ = false;
};
void attach_exchange(py::handle self, const char *cls);
void register_exchange(py::module_ &m);

} // namespace zimra_od
