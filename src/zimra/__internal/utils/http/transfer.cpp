// One attempt's transfer and its body: the request, the judgement of the
// reply, the writes into the file, in either place (engine.hpp).
#include "engine.hpp"
#include "loop_driver.hpp"
#include "multi.hpp"
#include "thread_driver.hpp"

#include <zimra_runtime/errors.hpp>
#include <zimra_runtime/executor.hpp>
#include <zimra_runtime/offload.hpp>

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

namespace zimra_http {

namespace py = pybind11;

double now_seconds() {
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

namespace {

// libcurl's own receive buffer per transfer: large enough that a fast body
// costs few writes, small enough that the active transfers stay cheap.
constexpr long receive_buffer_size = 128 * 1024;
constexpr long max_redirects = 20;
// A body past this size is written by a worker thread: a write to a slow or
// busy disk can block for long, and the loop must stay responsive. Smaller
// bodies are written at once, which costs less than a hand-off.
constexpr long long inline_body_limit = 1024 * 1024;
// The bytes of one large body waiting for the worker: past this the
// transfer pauses until the worker has caught up, so memory stays flat
// whatever the file size and however slow the disk.
constexpr std::size_t write_batch_limit = 512 * 1024;
// A large body on a transfer thread: a worker starts writing once this much
// has come (a wake-up of the worker for every few pieces would cost more
// than the write), and the transfer pauses while it has twice as much
// waiting: memory stays flat, and the worker always has the next batch.
constexpr std::size_t drain_batch = 512 * 1024;
// The bytes of a body gathered before they are written, when its own thread
// writes it.
constexpr std::size_t held_limit = 128 * 1024;
// A piece at least this large is written without being gathered first.
constexpr std::size_t direct_write_size = 64 * 1024;

// Buffers for gathering bodies, kept by the thread that last used them: a
// new one for every file would take fresh pages from the system each time
// (the heap grows and shrinks again with every small file).
constexpr std::size_t held_capacity = held_limit + receive_buffer_size;
constexpr std::size_t spare_buffers_kept = 8;
thread_local std::vector<std::string> spare_buffers;

std::string take_buffer() {
    if (!spare_buffers.empty()) {
        std::string buffer = std::move(spare_buffers.back());
        spare_buffers.pop_back();
        return buffer;
    }
    std::string buffer;
    buffer.reserve(held_capacity);
    return buffer;
}

void give_back(std::string &buffer) {
    std::string kept = std::exchange(buffer, std::string());
    if (kept.capacity() >= held_capacity && spare_buffers.size() < spare_buffers_kept) {
        kept.clear();
        spare_buffers.push_back(std::move(kept));
    }
}

// The transfers of this thread that gathered bytes during the current call
// into libcurl: their bytes are written when libcurl returns, so that the
// pieces of one read from the socket make one write, and the file still
// grows as the reply comes in.
thread_local std::vector<std::weak_ptr<Transfer>> gathering;

const std::string &user_agent() {
    static const std::string text = std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
    return text;
}

std::size_t on_header(char *data, std::size_t size, std::size_t count, void *transfer) {
    static_cast<Transfer *>(transfer)->header_line(data, size * count);
    return size * count;
}

std::size_t on_body(char *data, std::size_t size, std::size_t count, void *transfer) {
    return static_cast<Transfer *>(transfer)->body(data, size * count);
}

} // namespace

void write_gathered_bodies() {
    std::vector<std::weak_ptr<Transfer>> transfers;
    transfers.swap(gathering);
    for (const std::weak_ptr<Transfer> &weak : transfers) {
        if (std::shared_ptr<Transfer> transfer = weak.lock()) {
            transfer->write_gathered();
        }
    }
}

Transfer::Transfer(TransferSettings settings, AttemptPlan plan, Place place, std::function<void()> news)
    : settings_(std::move(settings)), plan_(std::move(plan)), place_(place), news_(std::move(news)) {}

Transfer::~Transfer() = default;

void Transfer::start(const std::shared_ptr<Transfer> &transfer, py::handle loop, const Transfer *beside) {
    transfer->start_time_ = now_seconds();
    if (transfer->place_ == Place::thread) {
        ThreadDriver &thread =
            beside != nullptr && beside->thread_ != nullptr ? *beside->thread_ : ThreadDriver::least_busy();
        transfer->thread_ = &thread;
        thread.add(transfer);
        return;
    }
    transfer->driver_ = LoopDriver::of(loop);
    transfer->loop_ = py::reinterpret_borrow<py::object>(loop);
    transfer->driver_->hold();
    transfer->driver_->add(transfer);
}

bool Transfer::wait_here(py::handle loop) {
    // Only the wait for the reply to begin: once bytes flow, the loop takes
    // its turns between them as it takes them between other work.
    std::shared_ptr<LoopDriver> driver = driver_;
    if (place_ != Place::loop || !driver || done_ || replied_) {
        return false;
    }
    return driver->wait_here(loop);
}

bool Transfer::has_news() {
    std::lock_guard lock(mutex_);
    return news_pending_;
}

TransferStatus Transfer::status() {
    std::lock_guard lock(mutex_);
    news_pending_ = false;
    TransferStatus s;
    s.judged = judged_;
    s.verdict = verdict_;
    s.written = written_;
    s.record = std::exchange(record_, std::nullopt);
    s.done = done_;
    s.error = error_;
    s.permanent = permanent_;
    s.digest = digest_;
    s.file_size = file_size_;
    s.offer = offer_;
    s.effective_url = effective_url_;
    s.head_time = head_end_time_;
    s.setup_seconds = head_end_time_ > 0 ? head_end_time_ - start_time_ : 0;
    s.request_round_trip = round_trip_;
    return s;
}

long long Transfer::cut_at(long long wanted, long long latest) {
    std::lock_guard lock(mutex_);
    if (place_ != Place::thread || done_ || stopped_ || ending_ || !judged_ || verdict_.kind != Verdict::Write ||
        !error_.empty()) {
        return -1;
    }
    long long cut = std::max(wanted, written_);
    if (cut > latest) {
        return -1;
    }
    cut_ = cut;
    return cut;
}

void Transfer::stop() {
    {
        std::lock_guard write_lock(write_mutex_); // waits for a worker's write under way
        std::lock_guard lock(mutex_); // and for the transfer thread's
        bool settled = stopped_ || done_;
        stopped_ = true;
        if (settled) {
            return;
        }
    }
    if (place_ == Place::thread) {
        thread_->remove(shared_from_this());
    } else if (driver_) {
        driver_->drop(this, CURLE_ABORTED_BY_CALLBACK);
    }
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
    // A reply that pauses longer than the timeout is ended by the driver's
    // watchdog (deadline()), counted from the last byte: libcurl's low-speed
    // limit averages over a window and fires seconds late.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, std::lround(settings_.timeout * 1000)));
    if (!settings_.range.empty()) {
        curl_slist *headers = curl_slist_append(nullptr, ("Range: " + settings_.range).c_str());
        if (!settings_.if_range.empty() && headers != nullptr) {
            curl_slist *more = curl_slist_append(headers, ("If-Range: " + settings_.if_range).c_str());
            if (more == nullptr) {
                curl_slist_free_all(headers);
            }
            headers = more;
        }
        if (headers == nullptr) {
            curl_easy_cleanup(std::exchange(handle_, nullptr));
            return nullptr;
        }
        headers_ = headers;
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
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
    // Only the thread driving libcurl reads the head.
    last_byte_time_ = now_seconds();
    replied_ = true;
    head_.take_line(std::string_view(data, size));
    if (head_.ended) {
        // libcurl's clock: from the request sent to its answer's first byte.
        curl_off_t sent = 0;
        curl_off_t answered = 0;
        auto *h = static_cast<CURL *>(handle_);
        bool timed = curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &sent) == CURLE_OK &&
                     curl_easy_getinfo(h, CURLINFO_STARTTRANSFER_TIME_T, &answered) == CURLE_OK;
        std::lock_guard lock(mutex_);
        head_end_time_ = last_byte_time_;
        round_trip_ = timed ? static_cast<double>(std::max<curl_off_t>(0, answered - sent)) / 1e6 : 0;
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
    news_pending_ = true;
    if (place_ == Place::thread) {
        news_();
        return;
    }
    try {
        news_();
    } catch (py::error_already_set &err) {
        zrt::discard_as_unraisable(err, "telling a download of its transfer");
    }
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
        announced_ = announced_length(head_);
        int error_number =
            plan_.slice ? sink_.open_at(plan_.path, plan_.slice->first, plan_.slice->last - plan_.slice->first + 1)
                        : sink_.open(plan_.path, verdict_.append);
        if (error_number != 0) {
            fail_locked(std::string("cannot open the file: ") + std::strerror(error_number),
                        name_refused_by_file_system(error_number));
            verdict_.kind = Verdict::Fail;
        }
        written_ = verdict_.stored;
        if (settings_.digest && !verdict_.append && sink_.is_open()) {
            try {
                sink_.start_digest();
            } catch (std::runtime_error &err) {
                fail_locked(err.what());
                verdict_.kind = Verdict::Fail;
            }
        }
        // Records are timed from the end of the head, as a reader of the
        // reply sees it, not from the first bytes of the body.
        last_record_time_ = head_end_time_;
        last_report_time_ = now_seconds();
        last_record_bytes_ = written_;
        if (settings_.may_slice && verdict_.kind == Verdict::Write && !verdict_.append) {
            offer_ = slice_offer(head_);
            char *url = nullptr;
            if (offer_ && curl_easy_getinfo(static_cast<CURL *>(handle_), CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK &&
                url != nullptr) {
                effective_url_ = url;
            } else {
                offer_.reset();
            }
        }
    }
    // The attempt wants the start of the body only to draw a bar, to time
    // progress records, to share it with slices or, a slice's, to share it
    // further; otherwise it learns everything when the transfer ends.
    if (settings_.bar_interval > 0 || settings_.record_interval > 0 || offer_ || plan_.slice) {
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
    // Past the cut the slices have the body: the transfer takes the bytes
    // up to it and ends (libcurl reads the short count as a write error,
    // which settle() takes for the end).
    const std::size_t given = size;
    if (cut_ >= 0) {
        if (written_ >= cut_) {
            cut_reached_ = true;
            return 0;
        }
        size = static_cast<std::size_t>(std::min<long long>(static_cast<long long>(size), cut_ - written_));
    }
    // A body announced as large goes to the worker from its first byte: a
    // disk that stops taking it must not stop the loop in the meantime.
    if (place_ == Place::loop &&
        (offloaded_ || body_bytes_ + static_cast<long long>(size) > inline_body_limit ||
         announced_ > inline_body_limit)) {
        if (!offloaded_) {
            pending_ = std::move(held_); // what was gathered goes first
            held_ = std::string();
        }
        offloaded_ = true;
        if (writing_ && pending_.size() + size > write_batch_limit) {
            paused_ = true;
            return CURL_WRITEFUNC_PAUSE; // libcurl keeps the bytes until resume()
        }
        pending_.append(data, size);
        if (!writing_) {
            write_next();
        }
    } else if (place_ == Place::thread && !plan_.slice &&
               (offloaded_ || body_bytes_ + static_cast<long long>(size) > inline_body_limit ||
                announced_ > inline_body_limit)) {
        // A large body on a transfer thread: a worker writes (and hashes) one
        // batch while this thread receives the next, so the copy into the
        // file and the copy out of the socket take two cores instead of
        // following each other on one. A slice writes its part itself, as a
        // small body is written: the parts already keep a thread each busy,
        // and a hand-off per batch only made each part pause for its worker
        // and leave its connection unread meanwhile. The body a slice shares
        // keeps its batches after the cut.
        if (write_failed_) {
            return 0;
        }
        if (!offloaded_) {
            offloaded_ = true;
            pending_.reserve(2 * drain_batch + CURL_MAX_WRITE_SIZE); // never grown past it
            pending_.append(held_); // what was gathered goes first
            give_back(held_);
        }
        if (writing_ && pending_.size() + size > 2 * drain_batch) {
            paused_ = true;
            return CURL_WRITEFUNC_PAUSE; // libcurl keeps the bytes until the worker takes the batch
        }
        pending_.append(data, size);
        if (!writing_ && pending_.size() >= drain_batch) {
            start_drain_locked();
        }
    } else {
        // libcurl hands the body over in pieces of 16 KiB: they are gathered
        // and written a few at a time, which costs the file system less.
        if (write_failed_) {
            return 0;
        }
        if (held_.empty() && size >= direct_write_size) {
            // A large piece (the socket's whole backlog at once) is written
            // as it comes: gathering it would only copy it.
            if (!write_locked(data, size)) {
                return 0;
            }
        } else {
            if (held_.capacity() < held_capacity) {
                held_ = take_buffer();
            }
            if (held_.empty()) {
                gathering.push_back(weak_from_this());
            }
            held_.append(data, size);
            if (held_.size() >= held_limit && !write_held_locked()) {
                return 0;
            }
        }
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
    if (size < given) {
        cut_reached_ = true;
    }
    return size;
}

void Transfer::write_gathered() {
    std::lock_guard lock(mutex_);
    if (!held_.empty() && sink_.is_open() && !stopped_) {
        write_held_locked();
    }
}

// Bytes are hashed where they are written (the sink), and nowhere else:
// gathered bytes that move to a worker with the rest of a growing body are
// hashed there.
bool Transfer::write_held_locked() {
    bool written = write_locked(held_.data(), held_.size());
    held_.clear();
    return written;
}

bool Transfer::write_locked(const char *data, std::size_t size) {
    int error_number = sink_.write(data, size);
    if (error_number != 0) {
        write_failed_ = true;
        fail_locked(std::string("file write failed: ") + std::strerror(error_number));
        return false;
    }
    return true;
}

// Hands the waiting bytes to a worker thread; the next batch follows when
// this one is on disk, so the file grows in order.
void Transfer::write_next() {
    writing_ = true;
    auto batch = std::make_shared<std::string>(std::move(pending_));
    pending_ = std::string();
    pending_.reserve(write_batch_limit + receive_buffer_size);
    auto result = std::make_shared<int>(0);
    std::shared_ptr<Transfer> self = shared_from_this();
    zrt::post_off_loop(
        loop_,
        [self, batch, result] {
            std::lock_guard lock(self->write_mutex_);
            if (!self->stopped_ && self->sink_.is_open()) {
                *result = self->sink_.write(batch->data(), batch->size());
            }
        },
        [self, result] { self->written(*result); });
}

void Transfer::start_drain_locked() {
    writing_ = true;
    zrt::execute([self = shared_from_this()] { self->drain(); });
}

// The worker's side: it takes every waiting byte at once, and the transfer
// thread may receive again from that moment (it was paused for want of
// room), not only once the bytes are on disk.
void Transfer::drain() {
    for (;;) {
        std::string batch;
        {
            std::lock_guard lock(mutex_);
            if (pending_.empty() || stopped_ || write_failed_) {
                writing_ = false;
                bool resume = paused_;
                paused_ = false;
                bool end = ending_;
                if (resume && !end && thread_ != nullptr) {
                    // A failed write ends the transfer through its next body
                    // callback, which a paused transfer would never get.
                    thread_->resume(shared_from_this());
                }
                if (!end) {
                    return;
                }
                break;
            }
            batch = std::move(pending_);
            pending_ = std::move(spare_);
            pending_.clear();
            if (paused_ && !ending_) {
                paused_ = false;
                thread_->resume(shared_from_this());
            }
        }
        int error_number = 0;
        {
            std::lock_guard write_lock(write_mutex_);
            if (!stopped_ && sink_.is_open()) {
                error_number = sink_.write(batch.data(), batch.size());
            }
        }
        std::lock_guard lock(mutex_);
        if (error_number != 0) {
            write_failed_ = true;
            fail_locked(std::string("file write failed: ") + std::strerror(error_number));
        }
        spare_ = std::move(batch);
    }
    // libcurl was done before the last bytes were written: the file closes
    // now, and the attempt hears of the end.
    settle(curl_code_);
}

void Transfer::written(int error_number) {
    writing_ = false;
    if (done_) {
        return; // stopped meanwhile
    }
    if (error_number != 0) {
        {
            std::lock_guard lock(mutex_);
            fail_locked(std::string("file write failed: ") + std::strerror(error_number));
        }
        pending_.clear();
        if (ending_) {
            settle(curl_code_);
        } else if (driver_) {
            driver_->drop(this, CURLE_WRITE_ERROR);
        }
        return;
    }
    if (!pending_.empty() && !stopped_) {
        write_next();
    }
    if (paused_ && !ending_ && driver_) {
        paused_ = false;
        driver_->resume(this);
    }
    if (ending_ && !writing_) {
        settle(curl_code_);
    }
}

void Transfer::release_handle() {
    if (handle_ != nullptr) {
        curl_easy_cleanup(static_cast<CURL *>(std::exchange(handle_, nullptr)));
    }
    curl_slist_free_all(static_cast<curl_slist *>(std::exchange(headers_, nullptr)));
}

void Transfer::finish(int curl_code) {
    // Once settled the attempt may go on: the handle is the driver's alone.
    release_handle();
    if (place_ == Place::loop && offloaded_ && (writing_ || !pending_.empty()) && !stopped_) {
        // The file is complete only once the worker has written the rest.
        ending_ = true;
        curl_code_ = curl_code;
        if (!writing_) {
            write_next();
        }
        return;
    }
    if (place_ == Place::thread && offloaded_) {
        std::lock_guard lock(mutex_);
        if (!stopped_ && !write_failed_ && (writing_ || !pending_.empty())) {
            // The worker settles the transfer once the rest is written.
            ending_ = true;
            curl_code_ = curl_code;
            if (!writing_) {
                start_drain_locked();
            }
            return;
        }
    }
    settle(curl_code);
}

void Transfer::settle(int curl_code) {
    std::unique_lock write_lock(write_mutex_); // no worker writes while the file closes
    std::unique_lock lock(mutex_);
    if (done_) {
        return;
    }
    // What came before the end, whatever ended the transfer, is in the file:
    // a later attempt resumes after it.
    if (sink_.is_open() && !held_.empty() && !stopped_) {
        write_held_locked();
    }
    give_back(held_);
    auto code = static_cast<CURLcode>(curl_code);
    if (cut_reached_ && code == CURLE_WRITE_ERROR) {
        code = CURLE_OK; // it ended at its cut
    }
    if (!stopped_ && error_.empty()) {
        if (!judged_ && code == CURLE_OK) {
            judge_locked(); // a response without a body
        }
        if (judged_ && verdict_.kind == Verdict::Fail) {
            fail_locked(verdict_.reason, head_.status_line_ok && status_is_permanent(head_.status));
        } else if (code != CURLE_OK && (!judged_ || verdict_.kind == Verdict::Write)) {
            // A URL libcurl cannot read, or one (a redirect's included) of
            // another protocol than HTTP(S), stays so.
            bool permanent = code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_URL_MALFORMAT;
            fail_locked(error_buffer_[0] != '\0' ? error_buffer_ : curl_easy_strerror(code), permanent);
        } else if (verdict_.kind == Verdict::Write && verdict_.body_length >= 0 && !cut_reached_ &&
                   body_bytes_ < verdict_.body_length) {
            fail_locked("the body is shorter than its range");
        }
    }
    FileSink::Closed closed = sink_.close();
    file_size_ = closed.size;
    if (closed.close_error != 0 && !stopped_) {
        fail_locked(std::string("file write failed: ") + std::strerror(closed.close_error));
    }
    if (error_.empty() && !stopped_) {
        digest_ = std::move(closed.digest);
    }
    write_lock.unlock();
    done_ = true;
    std::shared_ptr<LoopDriver> driver = std::move(driver_);
    if (!stopped_) {
        notify_locked();
    }
    lock.unlock();
    if (driver) {
        driver->release();
    }
}

} // namespace zimra_http
