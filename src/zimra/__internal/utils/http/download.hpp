// What the parts of download_file_from_url share: the call's state and the
// steps both engines take. Not part of the module's interface.
#pragma once

#include <zimra_runtime/runtime.hpp>

#include <optional>
#include <string>

#include "verdict.hpp"

namespace zimra_http {

namespace py = pybind11;

constexpr double retry_interval = 5;
constexpr double status_update_interval = 1;
constexpr double request_timeout = 30;
constexpr double bar_refresh_interval = 0.1;
constexpr int max_redirects = 20;
inline constexpr const char *connection_error_message =
    "connection error. Please check your internet connection and try again";

// What an attempt ends with when it does not raise.
constexpr int Complete = 0;
constexpr int StartAgain = 1; // at once, without counting as a failure

#ifndef _WIN32
// The loop side of the native engine's wake-up pipe: one per call.
class Waker {
    void open();

public:
    Waker() = default;
    Waker(const Waker &) = delete;
    Waker &operator=(const Waker &) = delete;
    ~Waker() { close(); }

    // The pipe's write end, opened on first use.
    int write_fd();
    // A future that the next wake-up completes.
    py::object next();
    void close() noexcept;

private:
    int read_fd_ = -1;
    int write_fd_ = -1;
    py::list slot_;
    py::object loop_;
    bool registered_ = false;
};
#endif

// Everything one call keeps across its attempts.
struct Download {
    py::object url;
    py::object destination;
    py::object remote;
    py::object known_file_size;
    py::object pbar;
    bool retry = false;
    bool with_progress_bar = true;
    bool resume = true;
    bool native = false;
    py::object parsed_url;    // httpx.URL of `url`, for the native engine
    bool force_fresh = false; // the next attempt starts the file over
    py::object client = py::none(); // httpx.AsyncClient, opened by the first httpx attempt
    // Output of the current attempt's body.
    bool body_begun = false;
    py::object bar = py::none();
    long long bar_shown = 0;
#ifndef _WIN32
    Waker waker;
#endif
};

using zrt::truthy;
// Ends an attempt as failed; the caller reports it in its own words.
[[noreturn]] void fail(const std::string &reason);
AttemptPlan plan_of(const Download &d, bool resumed, long long stored);
// Empties the file so that the next attempt starts from its first byte.
void start_file_over(const Download &d);
// The file must be at least `required` bytes long.
void completion_test(const Download &d, long long required);
// The body starts: the operating system decides the bar's characters, and the
// bar appears when the call draws its own.
void begin_body(Download &d, long long total, long long stored);
void advance_bar(Download &d, long long written);
void close_bar(Download &d);
// Hands a record to the platform through the session's callbacks; a failing
// callback never stops the download.
zrt::Coro send_progress(py::object remote, long long total, long long downloaded, long long rate);

zrt::Coro httpx_attempt(Download &d, bool resumed, long long stored);
#ifndef _WIN32
// The URL, parsed, when the native engine serves it the way httpx would.
std::optional<py::object> native_target(py::handle url);
zrt::Coro native_attempt(Download &d, bool resumed, long long stored);
#endif

} // namespace zimra_http
