// The loop's place for transfers: one multi handle per event loop, driven
// on the loop's thread between its other callbacks (engine.hpp).
#pragma once

#include <curl/curl.h>

#include <memory>

#include <pybind11/pybind11.h>
#include <zimra_runtime/idle_wait.hpp>
#include <zimra_runtime/linger.hpp>

#include "engine.hpp"
#include "multi.hpp"

namespace zimra_http {

namespace py = pybind11;

struct Core;

// One loop's transfers. Everything here runs on the loop's thread with the
// GIL: the loop calls ready() when a socket has news and expire() when
// libcurl's timer is due.
class LoopDriver : public std::enable_shared_from_this<LoopDriver> {
public:
    // The driver of the running loop, made on first use. Each transfer holds
    // it; the loop holds it a moment longer, then it parks its core for the
    // next loop of the thread.
    static std::shared_ptr<LoopDriver> of(py::handle loop);

    explicit LoopDriver(py::handle loop);
    LoopDriver(const LoopDriver &) = delete;
    LoopDriver &operator=(const LoopDriver &) = delete;
    ~LoopDriver();

    void add(std::shared_ptr<Transfer> transfer);
    // A transfer ended by its attempt, or by a failed write.
    void drop(Transfer *transfer, int curl_code);
    void resume(Transfer *transfer);

    // A transfer began or ended: the last one to end lets the driver go soon.
    void hold() { ++transfers_; }
    void release();
    // Waits for news of the sockets in place of the loop, and takes it.
    bool wait_here(py::handle loop);

private:
    static int on_socket(CURL *, curl_socket_t socket, int what, void *driver, void *socket_data);
    static int on_timer(CURLM *, long timeout_ms, void *driver);
    void ready();
    void expire();
    void act(curl_socket_t socket, int events);
    void start_waiting();
    void arm_watchdog();
    void watch();
    // Arms the loop timer for libcurl's timeout, once libcurl is done asking.
    void sync_timer();
    void close();

    // A weak reference: the loop's queued calls keep the driver, and the
    // driver must not keep the loop.
    py::object loop_ref_;
    PyObject *loop_key_;
    std::unique_ptr<Core> core_;
    bool closed_ = false;
    std::size_t transfers_ = 0; // transfers holding the driver
    zrt::Linger linger_; // the loop keeps the driver a moment after its last transfer
    zrt::IdleWait idle_; // waits for a reply in the loop's place
    MultiBook book_;
    // libcurl's timer: when it wants to be called, and the loop timer armed
    // for it (which may be earlier: it is then armed again).
    double timer_due_ = -1;
    double timer_armed_ = -1;
    py::object timer_handle_;
    py::object watchdog_;
    py::object on_ready_, on_expire_, on_watch_;
};

} // namespace zimra_http
