// What the parts of download_file_from_url share: the call's state and the
// steps of an attempt. Not part of the module's interface.
#pragma once

#include <zimra_runtime/coro.hpp>
#include <zimra_runtime/python.hpp>

#include <optional>
#include <string>

#include "verdict.hpp"

namespace zimra_http {

namespace py = pybind11;

constexpr double retry_interval = 5;
constexpr double status_update_interval = 1;
constexpr double bar_refresh_interval = 0.1;
inline constexpr const char *mismatch_class = "DigestMismatch";
inline constexpr const char *connection_error_message =
    "connection error. Please check your internet connection and try again";

// What an attempt ends with when it does not raise.
constexpr int Complete = 0;
constexpr int StartAgain = 1; // at once, without counting as a failure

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
    bool force_fresh = false; // the next attempt starts the file over
    bool no_slices = false;   // a slice failed once: the call uses one connection
    std::string md5;          // the digest the file must have (lower-case hex), or empty
    long long md5_tries = 1;  // fetches of the whole file that may end with another digest
    // The failure of the last attempt: whatever else ends the call (a
    // cancelled wait) goes on as it is.
    py::object failure;
    // Output of the current attempt's body.
    bool body_begun = false;
    py::object bar = py::none();
    long long bar_shown = 0;
};

using zrt::truthy;
// Ends an attempt as failed; the caller reports it in its own words. A
// permanent failure raises DownloadRefused, which no retry follows.
[[noreturn]] void fail(const std::string &reason, bool permanent = false);
AttemptPlan plan_of(const Download &d, std::optional<long long> stored);
// The file must be at least `required` bytes long; `size` is its size on
// disk when the transfer measured it, else -1 (asked of the file system).
void completion_test(const Download &d, long long required, long long size);
// The body starts: the operating system decides the bar's characters, and the
// bar appears when the call draws its own.
void begin_body(Download &d, long long total, long long stored);
void advance_bar(Download &d, long long written);
void close_bar(Download &d);
// Hands a record to the platform through the session's callbacks; a failing
// callback never stops the download.
zrt::Coro send_progress(py::object remote, long long total, long long downloaded, long long rate);

// Where an attempt starts: the bytes of the file it continues, or nothing
// when it starts the file afresh.
std::optional<long long> stored_bytes(Download &d);
// The empty line around the bar's output.
void print_line();

// One attempt: the request, the body into the file, the verdict; Complete,
// or StartAgain. Its bar is closed however it ends, and a failure it raises
// is noted as the call's `failure`.
zrt::Coro transfer_attempt(Download &d);

} // namespace zimra_http
