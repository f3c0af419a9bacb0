// File transfers on libcurl's multi interface, in one of two places.
//
// On the loop: each event loop has a driver, a multi handle driven through
// libcurl's socket interface: an epoll set of the transfers' sockets that the
// loop watches as one descriptor, and one loop timer for libcurl's timeouts.
// libcurl runs on the loop's thread between its other callbacks and a
// finished transfer resumes its attempt directly, with no hand-off between
// threads: the fastest way for a download that runs alone. An attempt whose
// request is out waits for the reply to begin in the loop's place when the
// loop has nothing else to do, so that files one after the other cost the
// loop no turn each. A large body's writes go to worker threads (runtime
// offload.hpp) so that a slow disk never holds the loop. Its connections are
// reused by the next loop of the thread.
//
// On the transfer threads: a few threads per process (half the cores, at
// most four), each driving a multi handle of its own with its own
// connections, tell the loop of news through the loop's port (runtime
// port.hpp). A new transfer goes to the thread with the fewest. With many
// downloads at once these threads move the bytes, create the files and hash
// the bodies while the loop runs the callers' code; the hand-offs they cost
// are then hidden by the other transfers in flight. A large body's writes
// (and its hashing) go to a worker, which writes one batch while the thread
// receives the next: a single large download then uses two cores.
//
// A transfer on a transfer thread may be cut (cut_at()): its body ends at a
// given byte, and the transfer ends as complete there, while slices (plans
// with a SliceSpan) fetch the rest of the file into their places. Each slice
// is written by its own transfer thread, with no worker: the parts already
// keep several threads busy.
//
// Either way a response is judged (verdict.hpp) before a byte of it is
// written to the file, and a body whose digest the caller wants is hashed by
// the thread that writes it, as it writes it. Both places keep their
// transfers in one kind of book (multi.hpp) and write through one kind of
// file sink (sink.hpp).
//
// The loop's place is loop_driver.cpp, the transfer threads' is
// thread_driver.cpp, the transfer and its body are transfer.cpp; the
// attempt that chooses the place and follows the transfer is attempt.cpp,
// and its slices are slicing.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "digest.hpp"
#include "sink.hpp"
#include "verdict.hpp"

namespace zimra_http {

struct ProgressRecord {
    long long total = 0;
    long long downloaded = 0;
    long long bytes_per_second = 0;
};

struct TransferSettings {
    std::string url;
    std::string range;          // "bytes=N-" on a resumed attempt, else empty
    std::string ca_file;        // trust store; empty: libcurl's own
    std::string ca_dir;
    std::optional<std::string> proxy; // set: this proxy ("" for none), else libcurl's choice
    std::string no_proxy;
    double timeout = 30;        // seconds: connecting, and the longest pause in the reply
    double bar_interval = 0;    // report written bytes at most this often (0: never)
    double record_interval = 0; // progress records at most this often (0: none)
    bool digest = false;        // hash the body as it is written (MD5)
    // Tell the attempt as soon as a fresh whole-file answer offers slices
    // (status().offer): further connections may then share the body.
    bool may_slice = false;
    std::string if_range;       // a slice's validator ("If-Range"), else empty
};

// What the attempt sees of a transfer.
struct TransferStatus {
    bool judged = false; // the response has been judged (verdict is valid)
    Verdict verdict;
    long long written = 0; // file size as written so far
    std::optional<ProgressRecord> record;
    bool done = false;
    std::string error; // when done: why the attempt failed, empty on success
    bool permanent = false; // the failure is one no later attempt can change
    // When done: the file's size on disk as the transfer closed it, or -1
    // when it did not open the file.
    long long file_size = -1;
    // When done and asked for: the MD5 digest of a body that makes the whole
    // file, in lower-case hex; empty for a body appended to stored bytes.
    std::string digest;
    // Asked for with may_slice: the answer may be shared by slices, fetched
    // from `effective_url` (where redirects led).
    std::optional<SliceOffer> offer;
    std::string effective_url;
    // Once the head has come (head_time > 0): when it ended (now_seconds()),
    // how long it took from the start (connecting included), and the
    // request's own round trip, from the request sent to its first byte.
    double head_time = 0;
    double setup_seconds = 0;
    double request_round_trip = 0;
};

class LoopDriver;
class ThreadDriver;

// Seconds on the steady clock.
double now_seconds();

// How long a loop keeps what its downloads set up (the loop's driver, the
// attempts' channel) after the last of them ended: downloads one after the
// other reuse it instead of setting up their own each.
constexpr double linger_seconds = 0.1;

// Transfers handed to a transfer thread wait until this wakes it: a loop
// calls it once a turn after it started transfers, so that a burst of them
// costs one wake-up per thread.
void wake_transfer_threads();

// How many transfers the transfer threads move at once: a crowd of downloads
// (a dataset's pull) has at most this many requests in flight.
std::size_t transfer_thread_places();

// After each call into libcurl, by the thread that made it: the bytes that
// transfers gathered during the call are written (the pieces of one read
// from a socket make one write).
void write_gathered_bodies();

// One attempt's transfer. On the loop everything runs on the loop's thread
// with the GIL, except a large body's writes, which worker threads make in
// order; on the transfer thread the transfer's state is shared under its
// mutex.
class Transfer : public std::enable_shared_from_this<Transfer> {
public:
    enum class Place { loop, thread };
    // `news` is called whenever the attempt should look at status() again:
    // on the loop's thread for a transfer on the loop (it may use Python),
    // on the transfer thread otherwise (it must not).
    Transfer(TransferSettings settings, AttemptPlan plan, Place place, std::function<void()> news);
    Transfer(const Transfer &) = delete;
    Transfer &operator=(const Transfer &) = delete;
    ~Transfer();

    // Hands the transfer to the loop's driver or to the transfer thread:
    // the one that moved `beside` if given (its connection may be reused),
    // else the least busy.
    static void start(const std::shared_ptr<Transfer> &transfer, pybind11::handle loop,
                      const Transfer *beside = nullptr);
    // True when something changed since the last status().
    bool has_news();
    // On the loop: waits for the connection and the reply to begin while
    // the loop has nothing else to do, and takes what comes; false when the
    // loop is to wait instead (see LoopDriver::wait_here()).
    bool wait_here(pybind11::handle loop);
    // A snapshot; takes the pending progress record.
    TransferStatus status();
    // From the moment this returns, nothing more is written to the file.
    // Safe at any time, more than once.
    void stop();
    // The body ends after byte `wanted` (or after those already taken, if
    // more), and the transfer then ends as complete: further connections
    // fetch the rest. Returns where it ends, or -1 when that would be past
    // `latest`, or the transfer is no longer moving a body.
    long long cut_at(long long wanted, long long latest);
    // The bytes of the body on disk, in order from where it starts in the
    // file; final once the transfer is done or stopped.
    long long on_disk() const { return sink_.written(); }

    // --- the driver ---
    void *open_handle(); // the configured easy handle, or nullptr
    void *handle() const { return handle_; }
    void header_line(const char *data, std::size_t size);
    std::size_t body(const char *data, std::size_t size);
    void finish(int curl_code);
    // Writes the bytes gathered during the last call into libcurl.
    void write_gathered();
    // When the transfer has waited too long for its next byte.
    double deadline() const { return last_byte_time_ + settings_.timeout; }
    void time_out();

private:
    void settle(int curl_code); // the outcome, told to the attempt
    bool judge_locked();
    void notify_locked();
    void fail_locked(std::string reason, bool permanent = false);
    // The worker-thread writes of a large body, in order, one batch at a time.
    void write_next();
    // On a transfer thread: a worker writes what the thread has received
    // while the thread receives the next bytes, until none are waiting.
    void start_drain_locked();
    void drain();
    // Writes the gathered bytes of a body; false (the transfer failed) when
    // the file refuses them.
    bool write_held_locked();
    bool write_locked(const char *data, std::size_t size);
    void written(int error_number);
    void release_handle();

    const TransferSettings settings_;
    const AttemptPlan plan_;
    const Place place_;
    const std::function<void()> news_;
    std::shared_ptr<LoopDriver> driver_;
    ThreadDriver *thread_ = nullptr; // the transfer thread that moves it
    pybind11::object loop_;
    void *handle_ = nullptr;  // CURL*
    void *headers_ = nullptr; // curl_slist*
    char error_buffer_[256] = {};
    ResponseHead head_;
    bool replied_ = false; // the first bytes of the reply have come
    double last_byte_time_ = 0;
    double start_time_ = 0; // set before the transfer thread sees it

    // A worker thread's write, and stop() or the closing of the file,
    // exclude each other through this.
    std::mutex write_mutex_;
    // Everything below, between the transfer thread and the loop; on the loop
    // it is never waited for.
    std::mutex mutex_;
    bool stopped_ = false;
    bool news_pending_ = false;

    bool judged_ = false;
    bool done_ = false;
    Verdict verdict_;
    std::string error_;
    bool permanent_ = false;
    long long written_ = 0;
    long long body_bytes_ = 0;
    double last_record_time_ = 0;
    long long last_record_bytes_ = 0;
    double last_report_time_ = 0;
    std::optional<ProgressRecord> record_;

    // The file, and the digest of the body so far when asked for and the
    // body starts the file; used by the thread that writes (under
    // write_mutex_ on a worker).
    FileSink sink_;
    std::string digest_;
    long long file_size_ = -1;

    std::string held_; // bytes gathered, not yet written
    bool write_failed_ = false;

    // A large body: bytes waiting for the worker, a batch being written. On
    // a transfer thread these are shared with the worker under mutex_.
    long long announced_ = -1; // the body's length as the head gives it
    bool offloaded_ = false;
    std::string pending_;
    std::string spare_; // the worker's last batch, for the next one
    bool writing_ = false;
    bool paused_ = false;
    bool ending_ = false; // libcurl is done; the last writes are still going
    int curl_code_ = 0;

    // A body shared with slices: where it ends (-1: at its end), and whether
    // it got there.
    long long cut_ = -1;
    bool cut_reached_ = false;
    std::optional<SliceOffer> offer_;
    std::string effective_url_;
    double head_end_time_ = 0; // set by the thread that reads the head
    double round_trip_ = 0;
};

} // namespace zimra_http
