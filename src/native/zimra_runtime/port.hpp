// The one way back onto an event loop from another thread: the loop's port.
//
//   std::shared_ptr<zrt::LoopPort> port = zrt::port_of(loop);   // the loop's thread, GIL
//   ...                                                         // any thread, no GIL:
//   zrt::Completion done = [future] { future.attr("set_result")(...); };
//   if (!zrt::post_to(*port, done)) { zrt::with_gil([&] { done = nullptr; }); }
//
// A port is an eventfd the loop watches and a queue of completions. Posting
// to an empty queue writes the descriptor once; the loop takes the whole
// queue when it wakes and runs each completion in turn on its thread with
// the GIL, so a burst of finished work costs one wake-up. A completion that
// raises is reported as unraisable; the others still run.
//
// Every loop has at most one port, shared by every extension module. It
// opens when first asked for and closes when the loop closes or goes away
// (whichever comes first): a timer that never fires holds its keeper, and a
// loop drops its timers in both cases. Completions still queued then are
// dropped unrun, with the GIL; a post after that returns false and leaves
// the completion with its caller, who releases it with the GIL when it holds
// Python objects.
//
// Clients with state of their own per loop attach it to the port
// (attachment()), so that it lives and ends with the port instead of in a
// registry of their own.
//
// Layout across modules. Each extension module compiles these headers with
// hidden symbols, so each has its own copy of every inline function. The
// ports are the process's (process_wide), so the first module to need them
// makes the table below and sets its function pointers to its own copies;
// every module calls through those pointers, and only that one module's code
// ever reads or writes a port's insides. What crosses modules beyond that is
// std::function, std::shared_ptr and std::string, whose layout is the same in
// every module since all of them are built by one compiler and one standard
// library in one build; a change to this file's types changes the key
// ("...ports.vN"), so a module built from older headers gets a table of its
// own instead of misreading this one.
#pragma once

#include <pybind11/pybind11.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "errors.hpp"
#include "python.hpp"
#include "service.hpp"

namespace zrt {
namespace py = pybind11;

// Work to run on a loop's thread with the GIL. It may hold Python objects:
// whoever holds it off the loop releases it with the GIL.
using Completion = std::function<void()>;

// A loop's port. Its fields are the creating module's business: use the
// functions below.
struct LoopPort {
    std::mutex mutex;
    std::vector<Completion> queue; // under mutex
    int fd = -1;                   // under mutex; -1 once closed
    PyObject *key = nullptr;       // the loop, as the registry knows it
    // Under the GIL: the clients' per-loop state, dropped when the port closes.
    std::unordered_map<std::string, std::shared_ptr<void>> attached;
};

namespace detail {

struct PortTable {
    std::shared_ptr<LoopPort> (*open)(PyObject *loop) = nullptr;
    bool (*post)(LoopPort &port, Completion &done) = nullptr;
    std::shared_ptr<void> &(*attachment)(LoopPort &port, const std::string &name) = nullptr;
    std::size_t (*count)() = nullptr;
    // Under the GIL: the open ports by loop.
    std::unordered_map<PyObject *, std::shared_ptr<LoopPort>> *ports = nullptr;

    static PortTable &get() { return process_wide<PortTable>("zimra.runtime.ports.v1"); }
    void published();
};

inline std::vector<Completion> take_completions(LoopPort &port) {
    std::vector<Completion> taken;
    std::lock_guard lock(port.mutex);
    if (port.fd >= 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto got = ::read(port.fd, &count, sizeof count);
    }
    std::swap(taken, port.queue);
    return taken;
}

// With the GIL: the queued completions go unrun.
inline void close_port(LoopPort &port) {
    std::vector<Completion> dropped;
    {
        std::lock_guard lock(port.mutex);
        if (port.fd >= 0) {
            ::close(std::exchange(port.fd, -1));
        }
        std::swap(dropped, port.queue);
    }
    dropped.clear();
    std::unordered_map<std::string, std::shared_ptr<void>> attached;
    std::swap(attached, port.attached);
}

// Dropped with the loop's scheduled calls (close) or with the loop.
struct PortKeeper {
    std::weak_ptr<LoopPort> port;
    py::object loop; // a weak reference
    static void drop(void *p) {
        std::unique_ptr<PortKeeper> keeper(static_cast<PortKeeper *>(p));
        std::shared_ptr<LoopPort> port = keeper->port.lock();
        if (!port) {
            return;
        }
        auto &ports = *PortTable::get().ports;
        if (auto found = ports.find(port->key); found != ports.end() && found->second == port) {
            ports.erase(found);
        }
        int fd;
        {
            std::lock_guard lock(port->mutex);
            fd = port->fd;
        }
        try {
            py::object loop = keeper->loop();
            if (fd >= 0 && !loop.is_none() && !truthy(loop.attr("is_closed")())) {
                loop.attr("remove_reader")(fd);
            }
        } catch (py::error_already_set &err) {
            zrt::discard_as_unraisable(err, "closing a loop's port");
        }
        close_port(*port);
    }
};

inline std::shared_ptr<LoopPort> open_port(PyObject *loop_ptr) {
    auto &ports = *PortTable::get().ports;
    if (auto found = ports.find(loop_ptr); found != ports.end()) {
        return found->second;
    }
    py::handle loop(loop_ptr);
    auto port = std::make_shared<LoopPort>();
    port->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (port->fd < 0) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    port->key = loop_ptr;
    std::weak_ptr<LoopPort> weak = port;
    try {
        loop.attr("add_reader")(port->fd, py::cpp_function([weak] {
                                    std::shared_ptr<LoopPort> open = weak.lock();
                                    if (!open) {
                                        return;
                                    }
                                    for (Completion &done : take_completions(*open)) {
                                        try {
                                            done();
                                        } catch (py::error_already_set &err) {
                                            zrt::discard_as_unraisable(err, "handing back work done off the loop");
                                        }
                                        done = nullptr; // its Python objects go now, in order
                                    }
                                }));
        // A timer that never fires: the loop drops it, and with it the
        // keeper, when it closes or goes away.
        static py::object *ignore = new py::object(py::cpp_function([](py::handle) {}));
        py::capsule keeper(new PortKeeper{port, py::weakref(loop)}, &PortKeeper::drop);
        ports.emplace(loop_ptr, port);
        loop.attr("call_later")(1e9, *ignore, keeper);
    } catch (...) {
        ports.erase(loop_ptr);
        try {
            loop.attr("remove_reader")(port->fd);
        } catch (py::error_already_set &) {
        }
        close_port(*port);
        throw;
    }
    return port;
}

inline bool post_completion(LoopPort &port, Completion &done) {
    std::lock_guard lock(port.mutex);
    if (port.fd < 0) {
        return false;
    }
    if (port.queue.empty()) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(port.fd, &one, sizeof one);
    }
    port.queue.push_back(std::move(done));
    done = nullptr;
    return true;
}

inline std::shared_ptr<void> &port_attachment(LoopPort &port, const std::string &name) {
    return port.attached[name];
}

inline std::size_t open_port_count() { return PortTable::get().ports->size(); }

inline void PortTable::published() {
    ports = new std::unordered_map<PyObject *, std::shared_ptr<LoopPort>>();
    open = &open_port;
    post = &post_completion;
    attachment = &port_attachment;
    count = &open_port_count;
}

} // namespace detail

// The loop's port, opened on first use; the loop's thread, with the GIL.
inline std::shared_ptr<LoopPort> port_of(py::handle loop) { return detail::PortTable::get().open(loop.ptr()); }

// Queues `done` to run on the port's loop; any thread, GIL or not. False
// once the port has closed: `done` stays with the caller.
inline bool post_to(LoopPort &port, Completion &done) { return detail::PortTable::get().post(port, done); }

// A client's state for the port's loop, by the client's name: empty until
// the client sets it, dropped (with the GIL) when the port closes. With the
// GIL.
inline std::shared_ptr<void> &attachment(LoopPort &port, const std::string &name) {
    return detail::PortTable::get().attachment(port, name);
}

// The ports open in the process; with the GIL.
inline std::size_t open_ports() { return detail::PortTable::get().count(); }

} // namespace zrt
