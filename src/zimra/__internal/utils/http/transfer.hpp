// Native HTTP/1.1 transfer engine for file downloads.
//
// A download runs in one of two ways. On a kept-alive connection the request
// runs on the event loop's own thread, driven by socket readiness, as an
// asyncio client would (native_download.cpp); once the body grows large it is handed
// to a thread. A request that needs a new connection (name resolution,
// connecting, the TLS handshake) runs on a thread of its own from the start.
// Threads work without the GIL and never touch a Python object: they report
// to the loop through a pipe that it watches with add_reader, so a stopped
// transfer can end its thread at any time, even after the interpreter is gone.
//
// Locking rule: a thread never waits for the GIL, so the loop may take a
// transfer's mutexes while holding it.
#pragma once

#ifndef _WIN32

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tls.hpp"
#include "verdict.hpp"

struct addrinfo;

namespace zimra_http {

class Buffer;

// Where to send the request; the loop side derives it from the URL.
struct Target {
    bool tls = false;
    std::string host; // for name resolution and certificate checks, without brackets
    int port = 0;
    std::string host_header;    // as the Host header carries it
    std::string request_target; // path and query, already percent-encoded
};

int open_for_writing(const std::string &path, bool append); // throws std::runtime_error

std::string request_text(const Target &target, const std::string &user_agent,
                         const std::vector<std::pair<std::string, std::string>> &headers);

double now_seconds(); // steady clock

// One connection, plain or TLS, over a non-blocking socket. Connections
// outlive transfers in the keep-alive pool.
class Connection {
public:
    Connection() = default;
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    ~Connection();

    // Resolves, connects and shakes hands, waiting on the calling thread.
    void open(const Target &target, const tls::Trust &trust, double timeout,
              const std::atomic<bool> &stop);
    int fd() const { return fd_; }
    // One non-blocking read or write: >0 bytes, 0 at the end of the stream
    // (reads), -1 when the socket must be waited for in the direction
    // `want_write` names.
    long try_read(char *buf, std::size_t size, bool &want_write);
    long try_write(const char *buf, std::size_t size, bool &want_write);
    // Blocking forms for threads.
    void write_all(const char *data, std::size_t size, double timeout, const std::atomic<bool> &stop);
    std::size_t read_some(char *buf, std::size_t capacity, double timeout,
                          const std::atomic<bool> &stop);
    // An idle connection that the server closed is readable; a usable one is not.
    bool idle_and_usable() const;

private:
    void connect_to(::addrinfo *a, double timeout, const std::atomic<bool> &stop);

    int fd_ = -1;
    std::unique_ptr<tls::Session> tls_;
};

// Idle keep-alive connections shared by all downloads of the process, as an
// HTTP client's pool keeps them.
class ConnectionPool {
public:
    static ConnectionPool &instance();
    static std::string key(const Target &target, const tls::Trust &trust);
    std::unique_ptr<Connection> take(const std::string &key);
    void give(std::string key, std::unique_ptr<Connection> connection);

private:
    struct Idle {
        std::string key;
        std::unique_ptr<Connection> connection;
        double since;
    };
    std::mutex mutex_;
    std::vector<Idle> idle_;
};

// Reads one response, independent of how the bytes arrive: the head, then
// the body by its framing (length, chunks or end of stream).
class ResponseReader {
public:
    // Takes head bytes; returns how many were used. Interim 1xx heads are skipped.
    std::size_t feed_head(const char *data, std::size_t size);
    bool head_complete() const { return head_done_; }
    const ResponseHead &head() const { return head_; }
    ResponseHead &head() { return head_; }

    // Fixes the body's framing from the head. Throws for a bad content-length.
    void start_body();
    // Takes body bytes, handing the payload to emit(data, size); returns how many were used.
    template <typename Emit>
    std::size_t feed_body(const char *data, std::size_t size, Emit &&emit);
    // The peer closed the stream: the end of a body framed by it, else an error.
    void end_of_stream();
    bool body_complete() const { return body_done_; }
    // After the body: may the connection carry another request?
    bool reusable() const { return body_done_ && reusable_ && !extra_bytes_; }

private:
    std::size_t feed_chunk_line(const char *data, std::size_t size);

    enum class Framing { None, Length, Chunked, Close };
    enum class Chunk { Size, Data, DataEnd, Trailer };

    std::string head_buffer_;
    ResponseHead head_;
    bool head_done_ = false;
    Framing framing_ = Framing::None;
    unsigned long long remaining_ = 0;
    Chunk chunk_ = Chunk::Size;
    std::string line_;
    bool body_done_ = false;
    bool reusable_ = false;
    bool extra_bytes_ = false;
};

struct ProgressRecord {
    long long total = 0;
    long long downloaded = 0;
    long long bytes_per_second = 0;
};

// When progress records are due: right after a written chunk, at most once
// per interval, the rate counting the bytes since the previous record per
// interval.
struct RecordClock {
    double interval = 0; // 0: no records
    double last_time = 0;
    long long last_bytes = 0;
    std::optional<ProgressRecord> after_chunk(long long written, long long total, double now);
};

struct TransferSettings {
    Target target;
    std::vector<std::pair<std::string, std::string>> headers; // beyond the engine's own
    std::string user_agent;
    tls::Trust trust;
    double timeout = 30;      // each connect, read or write wait
    double wake_interval = 0; // wake the loop at most this often while streaming (0: never)
    double record_interval = 0;
    int wake_fd = -1; // write end of the loop's pipe
};

// A download attempt running on a thread.
class Transfer : public std::enable_shared_from_this<Transfer> {
public:
    enum class State { Requesting, Redirect, Unsupported, Judged, Streaming, Done, Failed };

    // Makes the request and handles the response on a thread.
    static std::shared_ptr<Transfer> start(TransferSettings settings, AttemptPlan plan);
    // Streams the rest of a body the loop began to write.
    static std::shared_ptr<Transfer> continue_body(TransferSettings settings,
                                                   std::unique_ptr<Connection> connection,
                                                   ResponseReader reader, int file_fd,
                                                   long long written, long long total,
                                                   RecordClock records);

    // --- loop side; none of these waits for a file write ---
    State state() const;
    // Valid once the state has passed Requesting.
    const ResponseHead &head() const { return reader_.head(); }
    const Verdict &verdict() const { return verdict_; }
    std::string error() const;
    long long written() const { return written_.load(std::memory_order_acquire); }
    std::optional<ProgressRecord> take_record();
    // From the moment this returns, the thread writes nothing more to the
    // file or the pipe. Safe at any time, more than once.
    void stop();

    Transfer(TransferSettings settings, AttemptPlan plan)
        : settings_(std::move(settings)), plan_(std::move(plan)) {}

private:
    void run();
    void stream(Connection &conn, Buffer &buffer, std::size_t leftover);
    void write_chunk(const char *data, std::size_t size);
    void after_chunk();
    void finish(State state, std::string error = {});
    void wake_locked();

    TransferSettings settings_;
    AttemptPlan plan_;
    mutable std::mutex mutex_;  // state, records, wake-ups
    std::mutex write_mutex_;    // file writes against stop()
    std::atomic<bool> stopped_{false};
    State state_ = State::Requesting;
    std::string error_;
    Verdict verdict_;
    ResponseReader reader_;
    std::unique_ptr<Connection> connection_; // handed over by the loop
    int file_fd_ = -1;
    std::atomic<long long> written_{0};
    long long total_ = 0;
    RecordClock records_;
    std::optional<ProgressRecord> record_;
    double last_wake_time_ = 0;
};

// --- template body ---

template <typename Emit>
std::size_t ResponseReader::feed_body(const char *data, std::size_t size, Emit &&emit) {
    std::size_t at = 0;
    while (at < size && !body_done_) {
        if (framing_ == Framing::Close) {
            emit(data + at, size - at);
            at = size;
        } else if (framing_ == Framing::Length) {
            auto take = static_cast<std::size_t>(std::min<unsigned long long>(remaining_, size - at));
            emit(data + at, take);
            at += take;
            remaining_ -= take;
            body_done_ = remaining_ == 0;
        } else if (framing_ == Framing::None) {
            body_done_ = true;
        } else if (chunk_ == Chunk::Data) {
            auto take = static_cast<std::size_t>(std::min<unsigned long long>(remaining_, size - at));
            emit(data + at, take);
            at += take;
            remaining_ -= take;
            if (remaining_ == 0) {
                chunk_ = Chunk::DataEnd;
            }
        } else {
            at += feed_chunk_line(data + at, size - at);
        }
    }
    if (body_done_ && at < size) {
        extra_bytes_ = true;
    }
    return at;
}

} // namespace zimra_http

#endif
