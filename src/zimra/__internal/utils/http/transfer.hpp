// Native HTTP/1.1 transfer engine for file downloads.
//
// One Transfer makes one GET on a thread of its own, without the GIL: it
// connects (TLS included), reads the response head, waits for its owner to
// accept or refuse the response, then streams the body straight into a file
// descriptor. The owner, a coroutine on the event loop, learns of progress
// through a pipe it watches with the loop's add_reader; the worker never
// touches a Python object, so a stopped transfer can finish its thread at any
// time, even after the interpreter is gone.
//
// Locking rule: the worker never waits for the GIL, so the owner may take the
// transfer's mutex while it holds the GIL.
#pragma once

#ifndef _WIN32

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tls.hpp"

namespace zimra_http {

// Where to send the request; the owner derives it from the URL.
struct Target {
    bool tls = false;
    std::string host; // for name resolution and certificate checks, without brackets
    int port = 0;
    std::string host_header;    // as the Host header carries it
    std::string request_target; // path and query, already percent-encoded
};

struct TransferSettings {
    Target target;
    std::vector<std::pair<std::string, std::string>> headers; // beyond the engine's own
    std::string user_agent;
    tls::Trust trust;
    double timeout = 30;       // each connect, read or write wait
    double wake_interval = 0;  // wake the owner at most this often while streaming (0: never)
    double record_interval = 0; // progress record cadence (0: no records)
    int wake_fd = -1;          // write end of the owner's pipe
};

struct ResponseHead {
    int status = 0;
    bool http11 = false;
    std::vector<std::pair<std::string, std::string>> headers; // names in lower case
    // The first value of a header, or nullptr.
    const std::string *get(std::string_view name) const;
};

// A progress record due to the platform: the values a download reports.
struct ProgressRecord {
    long long total = 0;
    long long downloaded = 0;
    long long bytes_per_second = 0;
};

class Transfer : public std::enable_shared_from_this<Transfer> {
public:
    enum class State { Requesting, HeadReady, Streaming, Done, Failed };

    static std::shared_ptr<Transfer> start(TransferSettings settings);

    // --- owner side (loop thread) ---
    State state() const;
    // Valid once the state has passed Requesting; the worker no longer changes it.
    const ResponseHead &head() const { return head_; }
    std::string error() const;
    // Streams the body into `file_fd`, which the transfer owns from now on.
    // `base` bytes are on disk already; `total` is the size records announce.
    void accept(int file_fd, long long base, long long total);
    // From the moment this returns, the worker writes nothing more to the
    // file or the pipe. Safe to call at any time, more than once.
    void stop();
    // Bytes on disk: the base plus the body bytes written so far.
    long long written() const { return written_.load(std::memory_order_acquire); }
    std::optional<ProgressRecord> take_record();

    explicit Transfer(TransferSettings settings) : settings_(std::move(settings)) {}

private:
    void run();
    // Returns whether the connection may serve another request.
    bool stream_body(class Connection &conn, class Buffer &buffer, std::size_t have);
    void write_chunk(const char *data, std::size_t size);
    void after_chunk();
    void wake_locked();
    void wake();

    TransferSettings settings_;
    mutable std::mutex mutex_;
    std::condition_variable decided_;
    std::atomic<bool> stopped_{false};
    State state_ = State::Requesting;
    bool accepted_ = false;
    int file_fd_ = -1;
    std::string error_;
    ResponseHead head_;
    std::atomic<long long> written_{0};
    long long total_ = 0;
    std::optional<ProgressRecord> record_;
    // Worker-only progress timing.
    double last_record_time_ = 0;
    long long last_record_bytes_ = 0;
    double last_wake_time_ = 0;
};

} // namespace zimra_http

#endif
