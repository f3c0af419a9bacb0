// One download attempt on the caller's event loop. The loop's driver
// (engine.hpp) moves the bytes and wakes the attempt when there is news; the
// attempt draws the bar, sends progress records and judges the finished file.
#include <zimra_runtime/coro.hpp>
#include <zimra_runtime/errors.hpp>
#include <zimra_runtime/linger.hpp>
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/offload.hpp>
#include <zimra_runtime/port.hpp>
#include <zimra_runtime/python.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "download.hpp"
#include "engine.hpp"
#include "slicing.hpp"

namespace zimra_http {

namespace {

// The downloads' state for one loop, attached to the loop's port: the
// futures of the attempts waiting for news from the transfer threads.
struct LoopChannel {
    py::dict waiting;   // transfer id -> future
    std::weak_ptr<zrt::LoopPort> port;
    int attempts = 0;   // in flight on the loop
    // Many downloads at once: from the first that went to a transfer thread
    // until the channel closes, every download of the loop goes there too.
    bool crowded = false;
    // The last download of the loop to end had a small body: the next one
    // probably has one too.
    bool after_small = false;
    bool wake_queued = false; // the transfer threads are woken at the next turn
    int unwoken = 0;          // transfers started this turn since the threads were woken
    py::object wake;          // the call that wakes them
    zrt::Linger linger; // the loop keeps the channel a moment after its last attempt
    bool closed = false;
};

constexpr const char *channel_name = "zimra.http.channel";

// Transfers started in one turn of the loop that wake the transfer threads
// at once, rather than at the turn's end.
constexpr int transfers_per_wake = 16;

// Wakes an attempt waiting on `future`, unless something woke it already
// (or it was cancelled).
void wake_attempt(py::handle future) {
    if (!truthy(future.attr("done")())) {
        future.attr("set_result")(py::none());
    }
}

// The channel leaves its port: the next download of the loop starts afresh.
// News still on its way finds it closed.
void close_channel(LoopChannel &c) {
    if (c.closed) {
        return;
    }
    c.closed = true;
    if (std::shared_ptr<zrt::LoopPort> port = c.port.lock()) {
        std::shared_ptr<void> &attached = zrt::attachment(*port, channel_name);
        if (attached.get() == &c) {
            attached.reset();
        }
    }
}

// An attempt's share of its loop's channel. The first attempt on a loop opens
// the channel; the last one to end has it closed soon after, or when the
// loop closes.
class ChannelUse {
public:
    explicit ChannelUse(py::handle loop) : loop_(py::reinterpret_borrow<py::object>(loop)) {
        port_ = zrt::port_of(loop);
        std::shared_ptr<void> &attached = zrt::attachment(*port_, channel_name);
        if (attached) {
            channel_ = std::static_pointer_cast<LoopChannel>(attached);
        } else {
            auto channel = std::make_shared<LoopChannel>();
            channel->port = port_;
            std::weak_ptr<LoopChannel> weak = channel;
            channel->wake = py::cpp_function([weak]() {
                if (std::shared_ptr<LoopChannel> c = weak.lock()) {
                    c->wake_queued = false;
                    c->unwoken = 0;
                }
                wake_transfer_threads();
            });
            attached = channel;
            channel_ = std::move(channel);
        }
        ++channel_->attempts;
    }
    ChannelUse(const ChannelUse &) = delete;
    ChannelUse &operator=(const ChannelUse &) = delete;
    // The last attempt to end leaves the channel to its loop a moment. When
    // the loop lets go of it (the moment over, or the loop closing), it
    // closes unless an attempt has started since: downloads one after the
    // other share a channel (and its judgement of the crowd).
    ~ChannelUse() {
        if (--channel_->attempts > 0) {
            return;
        }
        channel_->linger.start(
            loop_, linger_seconds,
            [channel = channel_] {
                if (channel->attempts == 0) {
                    close_channel(*channel);
                }
            },
            "closing the download channel");
    }
    // News from a transfer thread for transfer `id`: wakes the attempt
    // waiting for it. Holds no Python object.
    std::function<void()> news_for(std::uint64_t id) const {
        return [port = port_, weak = std::weak_ptr<LoopChannel>(channel_), id] {
            zrt::Completion arrived = [weak, id] {
                std::shared_ptr<LoopChannel> c = weak.lock();
                if (!c || c->closed) {
                    return;
                }
                py::object future = c->waiting.attr("pop")(py::int_(id), py::none());
                if (!future.is_none()) {
                    wake_attempt(future);
                }
            };
            zrt::post_to(*port, arrived); // a closed port: nobody listens any more
        };
    }
    LoopChannel *operator->() const { return channel_.get(); }
    LoopChannel &operator*() const { return *channel_; }

private:
    py::object loop_;
    std::shared_ptr<zrt::LoopPort> port_;
    std::shared_ptr<LoopChannel> channel_;
};

// The attempt's side of a transfer on the loop: the future the attempt waits
// on, if it waits.
struct Waiting {
    py::object future;
};

// An attempt that ends early (an error, a cancellation) stops its transfer,
// so nothing more reaches the file.
struct StopOnExit {
    std::shared_ptr<Transfer> transfer;
    py::dict waiting;
    std::uint64_t id = 0;
    ~StopOnExit() {
        if (!transfer) {
            return;
        }
        transfer->stop();
        try {
            waiting.attr("pop")(py::int_(id), py::none());
        } catch (py::error_already_set &err) {
            zrt::discard_as_unraisable(err, "forgetting a stopped download");
        }
    }
};

std::string environment(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::uint64_t last_transfer_id = 0; // loop threads only, under the GIL

// The bodies worth the loop's own thread: past this, a transfer thread moves
// them for less (see transfer_attempt()).
constexpr long long small_body_limit = 1024 * 1024;

// How often an attempt on the loop waits in the loop's place (see
// Transfer::wait_here()) before it leaves the waiting to the loop.
constexpr int most_here_waits = 16;

// The trust store Python's HTTP clients use: the file or folder the
// environment names, else certifi's bundle.
void choose_trust(TransferSettings &s) {
    s.ca_file = environment("SSL_CERT_FILE");
    if (s.ca_file.empty()) {
        s.ca_dir = environment("SSL_CERT_DIR");
    }
    if (s.ca_file.empty() && s.ca_dir.empty()) {
        static const std::string bundle = py::str(zrt::lookup("certifi", "where")());
        s.ca_file = bundle;
    }
}

// Proxies from the environment as Python's getproxies() reads them: the lower
// case name first, "all_proxy" for any scheme, "no_proxy" for exceptions, and
// no HTTP_PROXY inside a CGI script (where a client can set it). Read on the
// loop's thread and handed to libcurl whole.
void choose_proxy(TransferSettings &s) {
    auto variable = [](const std::string &name) {
        std::string value = environment(name.c_str());
        std::string upper;
        for (char c : name) {
            upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        bool cgi = std::getenv("REQUEST_METHOD") != nullptr && upper == "HTTP_PROXY";
        return value.empty() && !cgi ? environment(upper.c_str()) : value;
    };
    std::string scheme = lower(s.url.substr(0, s.url.find("://")));
    std::string proxy = variable(scheme + "_proxy");
    s.proxy = proxy.empty() ? variable("all_proxy") : proxy;
    s.no_proxy = variable("no_proxy");
}

// The MD5 digest of the file at `path`, read on a worker thread.
py::object file_digest(py::object path) {
    std::string native = zrt::fsencode(path);
    return zrt::off_loop([native] { return file_md5(native); },
                         [path](FileMd5 &digest) -> py::object {
                             if (digest.error_number != 0) {
                                 zrt::raise(zrt::lookup("builtins", "OSError")(
                                     digest.error_number, std::strerror(digest.error_number), path));
                             }
                             return py::str(digest.hex);
                         });
}

// The file's digest must be the caller's.
void check_digest(const Download &d, const std::string &digest) {
    if (digest != d.md5) {
        zrt::raise(zrt::global(mismatch_class)(
            py::str("the file's MD5 digest {} is not the expected {}").attr("format")(digest, d.md5)));
    }
}

// The transfer's settings for an attempt of `d`.
TransferSettings settings_of(const Download &d, std::optional<long long> stored) {
    TransferSettings settings;
    settings.url = py::str(d.url);
    if (stored) {
        settings.range = "bytes=" + std::to_string(*stored) + "-";
    }
    choose_trust(settings);
    choose_proxy(settings);
    settings.timeout = zrt::global("DOWNLOAD_TIMEOUT").cast<double>();
    settings.bar_interval = d.with_progress_bar ? bar_refresh_interval : 0;
    settings.record_interval = d.remote.is_none() ? 0 : status_update_interval;
    settings.digest = !d.md5.empty();
    return settings;
}

struct Placement {
    Transfer::Place place;
    bool may_slice; // the body may be shared with slices
};

// Where a download moves its bytes, and why.
//
// Small files one after the other are fastest on the loop: no hand-off
// between threads stands between a reply and its caller. A large body on the
// loop goes to the disk through a worker, one batch at a time, and every
// batch costs the loop a turn and a Python call; a transfer thread hands its
// batches to a worker with no loop between them, and receives the next bytes
// while the worker writes (a gigabyte from 127.0.0.1: about 0.8 s against
// curl's 1.2 s). So a download moves its bytes on a transfer thread when its
// caller knows it is large, or when nothing says it is small: it follows no
// small download on its loop (a lone download, whose two hand-offs cost
// little beside its connection), unless LARGE_ON_TRANSFER_THREADS is off.
//
// Once LOOP_TRANSFERS downloads are in flight beside a new one, the loop's
// downloads crowd: the transfer threads take every new one until the loop's
// downloads have all ended a while (the channel closes), so that the loop
// runs only the callers' code, even in the moments when the crowd's
// downloads have all just finished.
//
// A lone fresh download on a transfer thread may share a large body with
// further connections, unless its digest is wanted as it is written or a
// slice of the call failed before.
Placement choose_place(const Download &d, LoopChannel &c, bool resumed) {
    long long others = c.attempts - 1; // in flight, on the loop or on threads
    c.crowded = c.crowded || others >= zrt::global("LOOP_TRANSFERS").cast<long long>();
    bool known_large = !d.known_file_size.is_none() && d.known_file_size.cast<long long>() > small_body_limit;
    bool maybe_large = known_large || !c.after_small;
    if (!c.crowded && !(maybe_large && truthy(zrt::global("LARGE_ON_TRANSFER_THREADS")))) {
        return {Transfer::Place::loop, false};
    }
    return {Transfer::Place::thread, !resumed && others == 0 && d.md5.empty() && !d.no_slices};
}

// One attempt's transfers as its coroutine follows them: the first one, and
// the slices that share its body once it offers them. Each look() takes the
// news of all of them; between looks the coroutine waits for more.
class AttemptRun {
public:
    AttemptRun(Download &d, py::handle loop, ChannelUse &channel, Placement placement,
               TransferSettings settings, AttemptPlan plan);
    AttemptRun(const AttemptRun &) = delete;
    AttemptRun &operator=(const AttemptRun &) = delete;

    // Takes the news of every transfer: slicing begins or rebalances, the
    // bar advances. Returns the progress record to send, if one is due.
    std::optional<ProgressRecord> look();
    // Every transfer is done, or one failed (which ends the others).
    bool over() const { return over_; }
    // More news came since look(), or the loop's place gave some.
    bool news_came();
    // The future that the next news sets; with a timer while slicing waits
    // for the body's pace.
    py::object next_news();
    void woken();
    // The attempt's outcome: Complete or StartAgain, or -1 when the file's
    // digest must be read from the disk first. Raises the attempt's failure.
    int end();

private:
    void start(Placement placement);
    void begin_slicing(double &decide_at);
    long long take_slice_news(long long written, std::optional<ProgressRecord> &record);
    int end_sliced();

    Download &d_;
    py::object loop_;
    ChannelUse &channel_;
    const std::uint64_t id_ = ++last_transfer_id;
    const bool on_loop_;
    const AttemptPlan plan_;
    std::shared_ptr<Waiting> waiting_ = std::make_shared<Waiting>();
    std::shared_ptr<Transfer> transfer_;
    StopOnExit guard_;
    Slicing slicing_; // stops its slices before the guard stops the first transfer
    std::optional<TransferSettings> slice_settings_; // until slicing is decided
    std::function<void()> slice_news_;
    TransferStatus status_;
    std::vector<TransferStatus> slice_status_;
    bool over_ = false;
    double decide_at_ = 0; // set while slicing waits to see the body's pace
    int here_waits_ = 0;
    py::object wake_; // the timer of a wait for the body's pace
};

AttemptRun::AttemptRun(Download &d, py::handle loop, ChannelUse &channel, Placement placement,
                       TransferSettings settings, AttemptPlan plan)
    : d_(d), loop_(py::reinterpret_borrow<py::object>(loop)), channel_(channel),
      on_loop_(placement.place == Transfer::Place::loop), plan_(std::move(plan)) {
    std::function<void()> news;
    if (on_loop_) {
        // Called on the loop's thread, possibly before the attempt waits:
        // the transfer keeps the news for the next status().
        news = [waiting = waiting_] {
            if (waiting->future) {
                py::object future = std::move(waiting->future);
                waiting->future = py::object();
                wake_attempt(future);
            }
        };
    } else {
        news = channel.news_for(id_);
    }
    settings.may_slice = placement.may_slice;
    if (settings.may_slice) {
        slice_settings_ = settings;
        slice_news_ = news;
    }
    transfer_ = std::make_shared<Transfer>(std::move(settings), plan_, placement.place, std::move(news));
    guard_.transfer = transfer_;
    guard_.waiting = channel->waiting;
    guard_.id = id_;
    start(placement);
}

void AttemptRun::start(Placement placement) {
    Transfer::start(transfer_, loop_);
    if (placement.place == Transfer::Place::loop) {
        return;
    }
    // Once for every transfer this turn of the loop starts, and at once for
    // each batch of them: a pull starts hundreds in one turn, and the first
    // would otherwise wait for the last to connect.
    if (++channel_->unwoken >= transfers_per_wake) {
        wake_transfer_threads();
        channel_->unwoken = 0;
    }
    if (!channel_->wake_queued) {
        loop_.attr("call_soon")(channel_->wake);
        channel_->wake_queued = true;
    }
}

std::optional<ProgressRecord> AttemptRun::look() {
    status_ = transfer_->status();
    decide_at_ = 0;
    begin_slicing(decide_at_);
    // The whole file's progress: the first transfer's bytes and every
    // slice's.
    std::optional<ProgressRecord> record = std::move(status_.record);
    long long written = take_slice_news(status_.written, record);
    if (slicing_.started() && record) {
        record = slicing_.record(written);
    }
    if (status_.judged && status_.verdict.kind == Verdict::Write) {
        begin_body(d_, status_.verdict.required, status_.verdict.stored);
        advance_bar(d_, written);
    }
    return record;
}

// Still alone when the answer came: others would share the link.
void AttemptRun::begin_slicing(double &decide_at) {
    if (slice_settings_ && status_.offer && !status_.done && channel_->attempts == 1 &&
        slicing_.begin(transfer_, status_, *slice_settings_, plan_, slice_news_, loop_, decide_at) !=
            Slicing::Start::later) {
        slice_settings_.reset();
    }
}

// The slices' statuses; returns the bytes of the whole file so far.
long long AttemptRun::take_slice_news(long long written, std::optional<ProgressRecord> &record) {
    bool done = status_.done;
    bool failed = done && !status_.error.empty();
    slice_status_.clear();
    for (std::size_t i = 0; i < slicing_.slice_count(); ++i) {
        slice_status_.push_back(slicing_.slice(i)->status());
        const TransferStatus &s = slice_status_.back();
        written += s.written;
        done = done && s.done;
        failed = failed || (s.done && !s.error.empty());
        record = record ? record : s.record;
    }
    if (slicing_.started() && !done && !failed) {
        std::vector<const TransferStatus *> parts{&status_};
        for (const TransferStatus &s : slice_status_) {
            parts.push_back(&s);
        }
        slicing_.rebalance(parts);
    }
    over_ = done || failed;
    return written;
}

bool AttemptRun::news_came() {
    bool came = transfer_->has_news();
    for (std::size_t i = 0; i < slicing_.slice_count(); ++i) {
        came = came || slicing_.slice(i)->has_news();
    }
    if (came) {
        return true; // it changed while the record was being sent
    }
    // The connection and the request take a few steps; past these the loop
    // waits, whatever holds the reply up.
    if (on_loop_ && here_waits_ < most_here_waits && transfer_->wait_here(loop_)) {
        ++here_waits_;
        return true;
    }
    return false;
}

py::object AttemptRun::next_news() {
    py::object next = loop_.attr("create_future")();
    if (on_loop_) {
        waiting_->future = next;
    } else {
        channel_->waiting[py::int_(id_)] = next;
    }
    if (decide_at_ > 0) {
        static py::object *wake_call = new py::object(py::cpp_function(&wake_attempt));
        wake_ = loop_.attr("call_later")(std::max(0.0, decide_at_ - now_seconds()), *wake_call, next);
    }
    return next;
}

void AttemptRun::woken() {
    if (wake_) {
        std::exchange(wake_, py::object()).attr("cancel")();
    }
}

int AttemptRun::end() {
    if (slicing_.started()) {
        return end_sliced();
    }
    guard_.transfer.reset(); // it ended on its own
    if (status_.error.empty() && status_.verdict.kind == Verdict::Write) {
        channel_->after_small = status_.written - status_.verdict.stored <= small_body_limit;
    }
    if (!status_.error.empty()) {
        fail(status_.error, status_.permanent);
    }
    const Verdict &v = status_.verdict;
    if (v.kind == Verdict::Restart) {
        // The next attempt is fresh: it empties the file once its reply is
        // accepted, so a failure in between leaves the file as it was.
        d_.force_fresh = true;
        return StartAgain;
    }
    completion_test(d_, v.required, status_.file_size);
    if (d_.md5.empty()) {
        return Complete;
    }
    if (status_.digest.empty()) {
        // Appended to stored bytes, or complete as stored: the whole file is
        // read again, off the loop.
        return -1;
    }
    check_digest(d_, status_.digest);
    return Complete;
}

// The first failure is the attempt's; a slice's leaves the rest of the call
// to one connection, at once, from the bytes in order.
int AttemptRun::end_sliced() {
    bool slice_failed = std::any_of(slice_status_.begin(), slice_status_.end(),
                                    [](const TransferStatus &s) { return s.done && !s.error.empty(); });
    bool whole = slicing_.end();
    if (!status_.error.empty()) {
        fail(status_.error, status_.permanent);
    }
    if (slice_failed || !whole) {
        d_.no_slices = true;
        return StartAgain;
    }
    completion_test(d_, slicing_.length(), -1);
    return Complete;
}

} // namespace

zrt::Coro transfer_attempt(Download &d) {
    py::object failure;
    py::object outcome;
    try {
        std::optional<long long> stored = stored_bytes(d);
        if (d.with_progress_bar) {
            print_line();
        }
        py::object loop = zrt::global("asyncio").attr("get_running_loop")();
        ChannelUse channel(loop);
        Placement placement = choose_place(d, *channel, stored.has_value());
        AttemptRun run(d, loop, channel, placement, settings_of(d, stored), plan_of(d, stored));
        for (;;) {
            std::optional<ProgressRecord> record = run.look();
            if (record) {
                co_await send_progress(d.remote, record->total, record->downloaded, record->bytes_per_second);
            }
            if (run.over()) {
                break; // a failure ends the others at once
            }
            if (run.news_came()) {
                continue;
            }
            py::object next = run.next_news();
            co_await next;
            run.woken();
        }
        int ended = run.end();
        if (ended < 0) {
            py::object reading = file_digest(d.destination);
            py::object found = co_await reading;
            check_digest(d, found.cast<std::string>());
            ended = Complete;
        }
        outcome = py::int_(ended);
    } catch (py::error_already_set &err) {
        failure = zrt::exception_of(err);
    }
    try {
        close_bar(d);
    } catch (py::error_already_set &err) {
        if (!failure) {
            failure = zrt::exception_of(err);
        }
    }
    if (failure) {
        d.failure = failure;
        zrt::raise(failure);
    }
    co_return outcome;
}

} // namespace zimra_http
