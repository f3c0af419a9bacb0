#include "engine.hpp"

#include <zimra_runtime/posix.hpp>

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

namespace zimra_http {

namespace {

// libcurl's own receive buffer per transfer: large enough that a fast body
// costs few writes, small enough that the active transfers stay cheap.
constexpr long receive_buffer_size = 128 * 1024;
constexpr long max_redirects = 20;

double now_seconds() {
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

const std::string &user_agent() {
    static const std::string text = std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
    return text;
}

// How many transfers may hold a connection (and a file) at once. Callers may
// have hundreds of downloads in flight; the rest wait here, holding no file
// descriptor, so the process stays well below its descriptor limit.
std::size_t active_limit() {
    constexpr std::size_t most = 128;
    ::rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return most;
    }
    return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur) / 8, 4, most);
}

std::size_t on_header(char *data, std::size_t size, std::size_t count, void *transfer) {
    static_cast<Transfer *>(transfer)->header_line(data, size * count);
    return size * count;
}

std::size_t on_body(char *data, std::size_t size, std::size_t count, void *transfer) {
    return static_cast<Transfer *>(transfer)->body(data, size * count);
}

// The transfer thread and its multi handle. Every libcurl call on a transfer's
// handle happens on this thread; the loop only queues transfers in and out.
class Engine {
public:
    static Engine &instance() {
        static std::mutex mutex;
        static Engine *engine = nullptr;
        std::lock_guard lock(mutex);
        // A forked child has the engine's memory but not its thread.
        if (engine == nullptr || engine->pid_ != ::getpid()) {
            engine = new Engine(); // lives as long as the process
        }
        return *engine;
    }

    // The thread takes both lists whole: one wake-up serves every transfer
    // queued before it looks, so only the first of a burst wakes it.
    void add(std::shared_ptr<Transfer> transfer) {
        std::lock_guard lock(mutex_);
        arriving_.push_back(std::move(transfer));
        if (arriving_.size() + leaving_.size() == 1) {
            curl_multi_wakeup(multi_);
        }
    }

    void remove(std::shared_ptr<Transfer> transfer) {
        std::lock_guard lock(mutex_);
        leaving_.push_back(std::move(transfer));
        if (arriving_.size() + leaving_.size() == 1) {
            curl_multi_wakeup(multi_);
        }
    }

private:
    Engine() : pid_(::getpid()), limit_(active_limit()) {
        multi_ = curl_multi_init();
        if (multi_ == nullptr) {
            throw std::runtime_error("libcurl could not start");
        }
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(limit_));
        std::thread([this] { run(); }).detach();
    }

    void run() {
        std::vector<std::shared_ptr<Transfer>> arriving, leaving;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                std::swap(arriving, arriving_);
                std::swap(leaving, leaving_);
            }
            for (auto &transfer : arriving) {
                waiting_.push_back(std::move(transfer));
            }
            arriving.clear();
            for (auto &transfer : leaving) {
                drop(transfer);
            }
            leaving.clear();
            start_waiting();

            int running = 0;
            curl_multi_perform(multi_, &running);
            bool finished = false;
            int left = 0;
            while (CURLMsg *message = curl_multi_info_read(multi_, &left)) {
                if (message->msg != CURLMSG_DONE) {
                    continue;
                }
                CURL *handle = message->easy_handle;
                CURLcode code = message->data.result;
                Transfer *transfer = nullptr;
                curl_easy_getinfo(handle, CURLINFO_PRIVATE, &transfer);
                curl_multi_remove_handle(multi_, handle);
                transfer->finish(code);
                active_.erase(transfer);
                finished = true;
            }
            int wait_ms = expire_stalled();
            if (finished && !waiting_.empty()) {
                continue; // the freed places go to waiting transfers at once
            }
            curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
        }
    }

    // Ends the transfers that have waited too long for their next byte;
    // answers how long the thread may sleep before the next one is due.
    int expire_stalled() {
        double now = now_seconds();
        double next = now + 1;
        stalled_.clear();
        for (const auto &[key, transfer] : active_) {
            double deadline = transfer->deadline();
            if (deadline <= now) {
                stalled_.push_back(transfer);
            } else {
                next = std::min(next, deadline);
            }
        }
        for (auto &transfer : stalled_) {
            curl_multi_remove_handle(multi_, static_cast<CURL *>(transfer->handle()));
            transfer->time_out();
            active_.erase(transfer.get());
        }
        stalled_.clear();
        return static_cast<int>(std::ceil((next - now) * 1000));
    }

    void start_waiting() {
        while (active_.size() < limit_ && !waiting_.empty()) {
            std::shared_ptr<Transfer> transfer = std::move(waiting_.front());
            waiting_.pop_front();
            auto *handle = static_cast<CURL *>(transfer->open_handle());
            if (handle == nullptr || curl_multi_add_handle(multi_, handle) != CURLM_OK) {
                transfer->finish(CURLE_FAILED_INIT);
                continue;
            }
            Transfer *key = transfer.get();
            active_.emplace(key, std::move(transfer));
        }
    }

    // A transfer stopped by the loop.
    void drop(const std::shared_ptr<Transfer> &transfer) {
        auto found = active_.find(transfer.get());
        if (found != active_.end()) {
            curl_multi_remove_handle(multi_, static_cast<CURL *>(transfer->handle()));
            transfer->finish(CURLE_ABORTED_BY_CALLBACK);
            active_.erase(found);
            return;
        }
        std::erase(waiting_, transfer);
    }

    const pid_t pid_;
    const std::size_t limit_;
    CURLM *multi_ = nullptr;
    std::mutex mutex_; // arriving_ and leaving_
    std::vector<std::shared_ptr<Transfer>> arriving_;
    std::vector<std::shared_ptr<Transfer>> leaving_;
    // Transfer thread only:
    std::deque<std::shared_ptr<Transfer>> waiting_;
    std::unordered_map<Transfer *, std::shared_ptr<Transfer>> active_;
    std::vector<std::shared_ptr<Transfer>> stalled_;
};

} // namespace

// --- mailbox --------------------------------------------------------------------

Mailbox::Mailbox() {
    int fds[2];
    if (::pipe(fds) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
    for (int fd : fds) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
    }
    read_fd_ = fds[0];
    write_fd_ = fds[1];
}

Mailbox::~Mailbox() { close(); }

void Mailbox::close() {
    std::lock_guard lock(mutex_);
    for (int *fd : {&read_fd_, &write_fd_}) {
        if (*fd >= 0) {
            ::close(std::exchange(*fd, -1));
        }
    }
    ids_.clear();
}

void Mailbox::post(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    if (write_fd_ < 0) {
        return; // nobody listens any more
    }
    // One byte stands for the whole list: the loop takes every id at once.
    if (ids_.empty()) {
        char byte = 1;
        [[maybe_unused]] auto written = ::write(write_fd_, &byte, 1);
    }
    ids_.push_back(id);
}

std::vector<std::uint64_t> Mailbox::take() {
    std::vector<std::uint64_t> ids;
    std::lock_guard lock(mutex_);
    char drain[64];
    while (read_fd_ >= 0 && ::read(read_fd_, drain, sizeof drain) > 0) {
    }
    std::swap(ids, ids_);
    return ids;
}

// --- transfer -------------------------------------------------------------------

Transfer::Transfer(TransferSettings settings, AttemptPlan plan, std::shared_ptr<Mailbox> mailbox,
                   std::uint64_t id)
    : settings_(std::move(settings)), plan_(std::move(plan)), mailbox_(std::move(mailbox)), id_(id) {}

Transfer::~Transfer() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void Transfer::start(const std::shared_ptr<Transfer> &transfer) { Engine::instance().add(transfer); }

TransferStatus Transfer::status() {
    std::lock_guard lock(mutex_);
    TransferStatus s;
    s.judged = judged_;
    s.verdict = verdict_;
    s.written = written_;
    s.record = std::exchange(record_, std::nullopt);
    s.done = done_;
    s.error = error_;
    s.permanent = permanent_;
    news_ = false;
    return s;
}

bool Transfer::has_news() {
    std::lock_guard lock(mutex_);
    return news_;
}

void Transfer::stop() {
    {
        std::lock_guard lock(mutex_);
        bool settled = stopped_ || done_;
        stopped_ = true;
        if (settled) {
            return;
        }
    }
    Engine::instance().remove(shared_from_this());
}

void *Transfer::open_handle() {
    CURL *h = curl_easy_init();
    if (h == nullptr) {
        return nullptr;
    }
    handle_ = h;
    last_byte_time_ = now_seconds();
    curl_easy_setopt(h, CURLOPT_URL, settings_.url.c_str());
    curl_easy_setopt(h, CURLOPT_PRIVATE, this);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer_);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent().c_str());
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, receive_buffer_size);
    // Downloads are plain HTTP(S): a redirect may not lead to a file:// URL
    // or any other protocol libcurl knows.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, max_redirects);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, ""); // every encoding libcurl can undo
    // A reply that pauses longer than the timeout is ended by the transfer
    // thread (deadline()), counted from the last byte: libcurl's low-speed
    // limit averages over a window and fires seconds late.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, std::lround(settings_.timeout * 1000)));
    if (!settings_.range.empty()) {
        headers_ = curl_slist_append(nullptr, ("Range: " + settings_.range).c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist *>(headers_));
    }
    if (!settings_.ca_file.empty() || !settings_.ca_dir.empty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, settings_.ca_file.empty() ? nullptr : settings_.ca_file.c_str());
        curl_easy_setopt(h, CURLOPT_CAPATH, settings_.ca_dir.empty() ? nullptr : settings_.ca_dir.c_str());
    }
    if (settings_.proxy) {
        curl_easy_setopt(h, CURLOPT_PROXY, settings_.proxy->c_str());
        curl_easy_setopt(h, CURLOPT_NOPROXY, settings_.no_proxy.c_str());
    }
    return h;
}

void Transfer::header_line(const char *data, std::size_t size) {
    last_byte_time_ = now_seconds();
    head_.take_line(std::string_view(data, size));
    if (head_.ended) {
        head_end_time_ = last_byte_time_;
    }
}

void Transfer::time_out() {
    {
        std::lock_guard lock(mutex_);
        fail_locked("the reply stalled");
    }
    finish(CURLE_OPERATION_TIMEDOUT);
}

void Transfer::notify_locked() {
    news_ = true;
    mailbox_->post(id_);
}

void Transfer::fail_locked(std::string reason, bool permanent) {
    if (error_.empty()) {
        error_ = std::move(reason);
        permanent_ = permanent;
    }
}

// Decides what the response means before any of its body is written; an
// answer that is not (the rest of) the file never reaches the file.
bool Transfer::judge_locked() {
    judged_ = true;
    if (head_.ended) {
        verdict_ = judge(plan_, head_);
    } else {
        // The connection closed inside the head: no reply at all.
        verdict_ = Verdict{};
        verdict_.reason = "the reply ended inside its head";
    }
    if (verdict_.kind == Verdict::Write) {
        int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (verdict_.append ? O_APPEND : O_TRUNC);
        fd_ = ::open(plan_.path.c_str(), flags, 0666);
        if (fd_ < 0) {
            int error_number = errno;
            fail_locked(std::string("cannot open the file: ") + std::strerror(error_number),
                        name_refused_by_file_system(error_number));
            verdict_.kind = Verdict::Fail;
        }
        written_ = verdict_.stored;
        // Records are timed from the end of the head, as a reader of the
        // reply sees it, not from the first bytes of the body.
        last_record_time_ = head_end_time_;
        last_report_time_ = now_seconds();
        last_record_bytes_ = written_;
    }
    // The loop wants the start of the body only to draw a bar or to time
    // progress records; otherwise it learns everything when the transfer ends.
    if (settings_.bar_interval > 0 || settings_.record_interval > 0) {
        notify_locked();
    }
    return verdict_.kind == Verdict::Write;
}

std::size_t Transfer::body(const char *data, std::size_t size) {
    double now = now_seconds();
    last_byte_time_ = now;
    std::lock_guard lock(mutex_);
    if (stopped_ || (!judged_ && !judge_locked()) || verdict_.kind != Verdict::Write) {
        return 0; // ends the transfer
    }
    if (verdict_.body_length >= 0 && body_bytes_ + static_cast<long long>(size) > verdict_.body_length) {
        fail_locked("the body is longer than its range");
        return 0;
    }
    if (int error_number = zrt::write_all(fd_, data, size); error_number != 0) {
        fail_locked(std::string("file write failed: ") + std::strerror(error_number));
        return 0;
    }
    body_bytes_ += static_cast<long long>(size);
    written_ += static_cast<long long>(size);
    if (settings_.record_interval > 0 && now - last_record_time_ >= settings_.record_interval) {
        auto rate = static_cast<long long>(static_cast<double>(written_ - last_record_bytes_) /
                                           settings_.record_interval);
        record_ = ProgressRecord{verdict_.required, written_, rate};
        last_record_time_ = now;
        last_record_bytes_ = written_;
        notify_locked();
    } else if (settings_.bar_interval > 0 && now - last_report_time_ >= settings_.bar_interval) {
        last_report_time_ = now;
        notify_locked();
    }
    return size;
}

void Transfer::finish(int curl_code) {
    settle(curl_code);
    // The loop may go on already: the handle is the transfer thread's alone.
    if (handle_ != nullptr) {
        curl_easy_cleanup(static_cast<CURL *>(std::exchange(handle_, nullptr)));
    }
    curl_slist_free_all(static_cast<curl_slist *>(std::exchange(headers_, nullptr)));
}

void Transfer::settle(int curl_code) {
    auto code = static_cast<CURLcode>(curl_code);
    std::lock_guard lock(mutex_);
    if (!stopped_ && error_.empty()) {
        if (!judged_ && code == CURLE_OK) {
            judge_locked(); // a response without a body
        }
        if (judged_ && verdict_.kind == Verdict::Fail) {
            fail_locked(verdict_.reason, head_.status_line_ok &&
                                             status_is_permanent(head_.status));
        } else if (code != CURLE_OK && (!judged_ || verdict_.kind == Verdict::Write)) {
            // A URL libcurl cannot read, or one (a redirect's included) of
            // another protocol than HTTP(S), stays so.
            bool permanent = code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_URL_MALFORMAT;
            fail_locked(error_buffer_[0] != '\0' ? error_buffer_ : curl_easy_strerror(code), permanent);
        } else if (verdict_.kind == Verdict::Write && verdict_.body_length >= 0 &&
                   body_bytes_ < verdict_.body_length) {
            fail_locked("the body is shorter than its range");
        }
    }
    if (fd_ >= 0) {
        if (::close(fd_) != 0 && !stopped_) {
            fail_locked(std::string("file write failed: ") + std::strerror(errno));
        }
        fd_ = -1;
    }
    done_ = true;
    if (!stopped_) {
        notify_locked();
    }
}

} // namespace zimra_http
