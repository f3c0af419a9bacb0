// One download attempt on the caller's event loop. The loop's driver
// (engine.hpp) moves the bytes and wakes the attempt when there is news; the
// attempt draws the bar, sends progress records and judges the finished file.
#include <zimra_runtime/offload.hpp>
#include <zimra_runtime/runtime.hpp>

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
    int on_loop = 0;    // of those, moving their bytes on the loop itself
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

private:
    py::object loop_;
    std::shared_ptr<zrt::LoopPort> port_;
    std::shared_ptr<LoopChannel> channel_;
};

// An attempt counted among those of its place while it runs.
class PlaceCount {
public:
    explicit PlaceCount(int &count) : count_(count) { ++count_; }
    PlaceCount(const PlaceCount &) = delete;
    PlaceCount &operator=(const PlaceCount &) = delete;
    ~PlaceCount() { --count_; }

private:
    int &count_;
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

} // namespace

zrt::Coro transfer_attempt(Download &d, bool resumed, long long stored) {
    TransferSettings settings;
    settings.url = py::str(d.url);
    if (resumed) {
        settings.range = "bytes=" + std::to_string(stored) + "-";
    }
    choose_trust(settings);
    choose_proxy(settings);
    settings.timeout = zrt::global("DOWNLOAD_TIMEOUT").cast<double>();
    settings.bar_interval = d.with_progress_bar ? bar_refresh_interval : 0;
    settings.record_interval = d.remote.is_none() ? 0 : status_update_interval;
    settings.digest = !d.md5.empty();

    py::object loop = zrt::global("asyncio").attr("get_running_loop")();
    ChannelUse channel(loop);
    std::uint64_t id = ++last_transfer_id;
    // Small files one after the other are fastest on the loop: no hand-off
    // between threads stands between a reply and its caller. A large body on
    // the loop goes to the disk through a worker, one batch at a time, and
    // every batch costs the loop a turn and a Python call; a transfer thread
    // hands its batches to a worker with no loop between them, and receives
    // the next bytes while the worker writes (a gigabyte from 127.0.0.1:
    // about 0.8 s against curl's 1.2 s). So a download moves its bytes on a
    // transfer thread when its caller knows it is large, or when nothing
    // says it is small: it follows no small download on its loop (a lone
    // download, whose two hand-offs cost little beside its connection).
    // Once downloads crowd, the transfer threads take every new one until
    // the loop's downloads have all ended a while: the loop then runs only
    // the callers' code, even in the moments when the crowd's downloads have
    // all just finished.
    bool known_large = !d.known_file_size.is_none() && d.known_file_size.cast<long long>() > small_body_limit;
    bool maybe_large = known_large || !channel->after_small;
    long long others = channel->attempts - 1; // in flight, on the loop or on threads
    channel->crowded = channel->crowded || others >= zrt::global("LOOP_TRANSFERS").cast<long long>();
    bool on_loop = !channel->crowded && !(maybe_large && truthy(zrt::global("LARGE_ON_TRANSFER_THREADS")));
    std::optional<PlaceCount> place;
    if (on_loop) {
        place.emplace(channel->on_loop);
    }
    auto waiting = std::make_shared<Waiting>();
    std::function<void()> news;
    if (on_loop) {
        // Called on the loop's thread, possibly before the attempt waits:
        // the transfer keeps the news for the next status().
        news = [waiting] {
            if (waiting->future) {
                py::object future = std::move(waiting->future);
                waiting->future = py::object();
                wake_attempt(future);
            }
        };
    } else {
        news = channel.news_for(id);
    }
    // A lone fresh download on a transfer thread may share a large body
    // with further connections, unless its digest is wanted as it is written.
    settings.may_slice = !on_loop && !resumed && others == 0 && d.md5.empty() && !d.no_slices;
    AttemptPlan plan = plan_of(d, resumed, stored);
    std::optional<TransferSettings> slice_settings;
    std::function<void()> slice_news;
    if (settings.may_slice) {
        slice_settings = settings;
        slice_news = news;
    }
    auto transfer = std::make_shared<Transfer>(std::move(settings), plan,
                                               on_loop ? Transfer::Place::loop : Transfer::Place::thread,
                                               std::move(news));
    StopOnExit guard{transfer, channel->waiting, id};
    Slicing slicing; // stops its slices before the guard stops the first transfer
    Transfer::start(transfer, loop);
    if (!on_loop) {
        // Once for every transfer this turn of the loop starts, and at once
        // for each batch of them: a pull starts hundreds in one turn, and the
        // first would otherwise wait for the last to connect.
        if (++channel->unwoken >= transfers_per_wake) {
            wake_transfer_threads();
            channel->unwoken = 0;
        }
        if (!channel->wake_queued) {
            loop.attr("call_soon")(channel->wake);
            channel->wake_queued = true;
        }
    }

    TransferStatus status;
    std::vector<TransferStatus> slice_status;
    int here_waits = 0;
    for (;;) {
        status = transfer->status();
        double decide_at = 0; // set while slicing waits to see the body's pace
        // Still alone when the answer came: others would share the link.
        if (slice_settings && status.offer && !status.done && channel->attempts == 1 &&
            slicing.begin(transfer, status, *slice_settings, plan, slice_news, loop, decide_at) !=
                Slicing::Start::later) {
            slice_settings.reset();
        }
        // The whole file's progress: the first transfer's bytes and every
        // slice's.
        long long written = status.written;
        bool done = status.done;
        bool failed = done && !status.error.empty();
        std::optional<ProgressRecord> record = std::move(status.record);
        slice_status.clear();
        for (std::size_t i = 0; i < slicing.slice_count(); ++i) {
            slice_status.push_back(slicing.slice(i)->status());
            const TransferStatus &s = slice_status.back();
            written += s.written;
            done = done && s.done;
            failed = failed || (s.done && !s.error.empty());
            record = record ? record : s.record;
        }
        if (slicing.started() && !done && !failed) {
            std::vector<const TransferStatus *> parts{&status};
            for (const TransferStatus &s : slice_status) {
                parts.push_back(&s);
            }
            slicing.rebalance(parts);
        }
        if (slicing.started() && record) {
            record = slicing.record(written);
        }
        if (status.judged && status.verdict.kind == Verdict::Write) {
            begin_body(d, status.verdict.required, status.verdict.stored);
            advance_bar(d, written);
        }
        if (record) {
            const ProgressRecord &r = *record;
            co_await send_progress(d.remote, r.total, r.downloaded, r.bytes_per_second);
        }
        if (done || failed) {
            break; // a failure ends the others at once
        }
        bool news_came = transfer->has_news();
        for (std::size_t i = 0; i < slicing.slice_count(); ++i) {
            news_came = news_came || slicing.slice(i)->has_news();
        }
        if (news_came) {
            continue; // it changed while the record was being sent
        }
        // The connection and the request take a few steps; past these the
        // loop waits, whatever holds the reply up.
        if (on_loop && here_waits < most_here_waits && transfer->wait_here(loop)) {
            ++here_waits;
            continue;
        }
        py::object next = loop.attr("create_future")();
        if (on_loop) {
            waiting->future = next;
        } else {
            channel->waiting[py::int_(id)] = next;
        }
        py::object wake;
        if (decide_at > 0) {
            static py::object *wake_call = new py::object(py::cpp_function(&wake_attempt));
            wake = loop.attr("call_later")(std::max(0.0, decide_at - now_seconds()), *wake_call, next);
        }
        co_await next;
        if (wake) {
            wake.attr("cancel")();
        }
    }
    if (slicing.started()) {
        // The first failure is the attempt's; a slice's leaves the rest of
        // the call to one connection, at once, from the bytes in order.
        bool slice_failed = std::any_of(slice_status.begin(), slice_status.end(),
                                        [](const TransferStatus &s) { return s.done && !s.error.empty(); });
        bool whole = slicing.end();
        if (!status.error.empty()) {
            fail(status.error, status.permanent);
        }
        if (slice_failed || !whole) {
            d.no_slices = true;
            co_return py::int_(StartAgain);
        }
        completion_test(d, slicing.length(), -1);
        co_return py::int_(Complete);
    }
    guard.transfer.reset(); // it ended on its own
    if (status.error.empty() && status.verdict.kind == Verdict::Write) {
        channel->after_small = status.written - status.verdict.stored <= small_body_limit;
    }

    if (!status.error.empty()) {
        fail(status.error, status.permanent);
    }
    const Verdict &v = status.verdict;
    if (v.kind == Verdict::Restart) {
        // The next attempt is fresh: it empties the file once its reply is
        // accepted, so a failure in between leaves the file as it was.
        d.force_fresh = true;
        co_return py::int_(StartAgain);
    }
    completion_test(d, v.required, status.file_size);
    if (!d.md5.empty()) {
        std::string digest = status.digest;
        if (digest.empty()) {
            // Appended to stored bytes, or complete as stored: the whole file
            // is read again, off the loop.
            py::object reading = file_digest(d.destination);
            py::object found = co_await reading;
            digest = found.cast<std::string>();
        }
        if (digest != d.md5) {
            zrt::raise(zrt::global(mismatch_class)(
                py::str("the file's MD5 digest {} is not the expected {}").attr("format")(digest, d.md5)));
        }
    }
    co_return py::int_(Complete);
}

} // namespace zimra_http
