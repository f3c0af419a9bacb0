// File transfers on libcurl's multi interface.
//
// One transfer thread per process drives every transfer through a single
// multi handle, so connections, name lookups and TLS sessions are reused
// across downloads. The thread never touches Python: it writes bodies to their
// files, judges each response (verdict.hpp) before a byte of it is written,
// and tells the event loop that a transfer has news through the loop's
// mailbox, a pipe the loop watches. The loop side reads a transfer's status
// and can stop it at any time.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "verdict.hpp"

namespace zimra_http {

// News for one event loop: the ids of the transfers that changed, and a pipe
// that becomes readable when the list stops being empty.
class Mailbox {
public:
    Mailbox(); // throws std::system_error
    Mailbox(const Mailbox &) = delete;
    Mailbox &operator=(const Mailbox &) = delete;
    ~Mailbox();

    int read_fd() const { return read_fd_; }
    void post(std::uint64_t id); // any thread; nothing once closed
    std::vector<std::uint64_t> take(); // the loop, when the pipe is readable
    // Closes the pipe at once, while transfers that still hold the mailbox
    // may post to it.
    void close();

private:
    std::mutex mutex_;
    std::vector<std::uint64_t> ids_;
    int read_fd_ = -1;
    int write_fd_ = -1;
};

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
};

// What the loop sees of a transfer.
struct TransferStatus {
    bool judged = false; // the response has been judged (verdict is valid)
    Verdict verdict;
    long long written = 0; // file size as written so far
    std::optional<ProgressRecord> record;
    bool done = false;
    std::string error; // when done: why the attempt failed, empty on success
    bool permanent = false; // the failure is one no later attempt can change
};

class Transfer : public std::enable_shared_from_this<Transfer> {
public:
    Transfer(TransferSettings settings, AttemptPlan plan, std::shared_ptr<Mailbox> mailbox,
             std::uint64_t id);
    Transfer(const Transfer &) = delete;
    Transfer &operator=(const Transfer &) = delete;
    ~Transfer();

    std::uint64_t id() const { return id_; }

    // --- the loop side ---
    // Hands the transfer to the transfer thread.
    static void start(const std::shared_ptr<Transfer> &transfer);
    // A snapshot; takes the pending progress record and clears the news.
    TransferStatus status();
    // True when something changed since the last status().
    bool has_news();
    // From the moment this returns, nothing more is written to the file.
    // Safe at any time, more than once.
    void stop();

    // --- the transfer thread ---
    void *open_handle(); // the configured easy handle, or nullptr
    void *handle() const { return handle_; }
    void header_line(const char *data, std::size_t size);
    std::size_t body(const char *data, std::size_t size);
    void finish(int curl_code);
    // When the transfer has waited too long for its next byte.
    double deadline() const { return last_byte_time_ + settings_.timeout; }
    void time_out();

private:
    void settle(int curl_code); // the outcome, told to the loop
    bool judge_locked();
    void notify_locked();
    void fail_locked(std::string reason, bool permanent = false);

    const TransferSettings settings_;
    const AttemptPlan plan_;
    const std::shared_ptr<Mailbox> mailbox_;
    const std::uint64_t id_;
    void *handle_ = nullptr;  // CURL*, owned by the transfer thread
    void *headers_ = nullptr; // curl_slist*
    char error_buffer_[256] = {};
    ResponseHead head_;       // transfer thread only
    double last_byte_time_ = 0; // transfer thread only
    double head_end_time_ = 0;  // transfer thread only

    std::mutex mutex_; // everything below, and file writes against stop()
    bool stopped_ = false;
    bool news_ = false;
    bool judged_ = false;
    bool done_ = false;
    Verdict verdict_;
    std::string error_;
    bool permanent_ = false;
    int fd_ = -1;
    long long written_ = 0;
    long long body_bytes_ = 0;
    double last_record_time_ = 0;
    long long last_record_bytes_ = 0;
    double last_report_time_ = 0;
    std::optional<ProgressRecord> record_;
};

} // namespace zimra_http
