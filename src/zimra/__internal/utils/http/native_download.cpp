// One download attempt through the native transfer engine.
//
// A kept-alive connection to the host is used on the loop's own thread: the
// request goes out and the response comes in as the socket becomes ready,
// with no thread to hand over to, which is what keeps small files cheap. A
// body that grows past `hand_over_size` continues on a thread, so the loop
// never writes much of a large file itself. Without an idle connection the
// whole attempt runs on a thread, which resolves, connects and shakes hands.
#include "download.hpp"

#ifndef _WIN32

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "transfer.hpp"

using namespace pybind11::literals;

namespace zimra_http {

namespace {

// The size given to try_read as well as the allocation in LoopBuffer, so the two cannot drift
// apart and a read cannot run past the buffer.
constexpr std::size_t loop_buffer_size = 256 * 1024;
// 4 MiB, measured on the bytes this attempt has written and not on the file's size: a download
// resumed at 10 MiB is handed over once the file reaches 14 MiB.
constexpr long long hand_over_size = 4 << 20;

// How one request ended, when it did not raise.
struct Outcome {
    // Stale is the starting value on purpose: when no kept-alive connection was found,
    // native_attempt sees the same kind as after a dead one and starts a transfer on a thread in
    // both cases.
    enum Kind { Stale, Redirect, Unsupported, Judged, Done } kind = Stale;
    // Filled for Redirect only; it may be relative, so native_attempt joins it to the current URL.
    std::string location;
    Verdict verdict;
};

// Waits on the loop until a socket is readable or writable, at most `timeout`
// seconds. The registration stays between waits in the same direction, and is
// dropped (clear) before awaiting anything else: a ready socket nobody waits
// for would call back on every turn of the loop.
class SocketWait {
public:
    // The callbacks capture the one-element list and not this object, so a callback the loop has
    // already queued stays harmless after the wait is destroyed. The list holds the future being
    // awaited, or None between waits.
    SocketWait(py::object loop, int fd) : loop_(std::move(loop)), fd_(fd), slot_(1) {
        slot_[0] = py::none();
        py::list slot = slot_;
        ready_ = py::cpp_function([slot]() {
            py::object future = slot[0];
            // The socket and the timer can both fire in one turn of the loop, and the awaiting
            // task may have been cancelled. Setting a result on a finished future raises in
            // asyncio, so whichever comes second does nothing.
            if (!future.is_none() && !truthy(future.attr("done")())) {
                future.attr("set_result")(py::none());
            }
        });
        expired_ = py::cpp_function([slot]() {
            py::object future = slot[0];
            if (!future.is_none() && !truthy(future.attr("done")())) {
                future.attr("set_exception")(
                    py::reinterpret_borrow<py::object>(PyExc_TimeoutError)("timed out"));
            }
        });
    }
    SocketWait(const SocketWait &) = delete;
    SocketWait &operator=(const SocketWait &) = delete;
    ~SocketWait() { clear(); }

    // Supports one wait at a time: the slot and the timer hold a single entry each. Call done()
    // after each await, or the old timer stays scheduled and could expire the future of a later
    // wait.
    py::object until_ready(bool for_write, double timeout) {
        int direction = for_write ? 2 : 1;
        // Direction is 0 for no registration, 1 for reading and 2 for writing. A change goes
        // through clear(), which also empties the slot, so it has to come before the new future is
        // stored.
        if (direction_ != direction) {
            clear();
            loop_.attr(for_write ? "add_writer" : "add_reader")(fd_, ready_);
            direction_ = direction;
        }
        py::object future = loop_.attr("create_future")();
        slot_[0] = future;
        timer_ = loop_.attr("call_later")(timeout, expired_);
        return future;
    }

    // After a wait: the deadline goes, the registration stays.
    void done() {
        slot_[0] = py::none();
        if (timer_) {
            std::exchange(timer_, py::object()).attr("cancel")();
        }
    }

    // Runs from the destructor, so Python errors are reported and not thrown. It can be repeated:
    // with direction 0 there is no registration to remove, and the next until_ready registers
    // afresh.
    void clear() noexcept {
        try {
            done();
            if (direction_ != 0) {
                loop_.attr(direction_ == 2 ? "remove_writer" : "remove_reader")(fd_);
            }
        } catch (py::error_already_set &err) {
            err.discard_as_unraisable("clearing a download's socket wait");
        } catch (...) {
        }
        direction_ = 0;
    }

private:
    py::object loop_;
    int fd_;
    py::list slot_;
    py::object ready_;
    py::object expired_;
    int direction_ = 0;
    py::object timer_;
};

// Receive buffers of the loop's requests, kept for reuse: a fresh buffer of
// this size is a fresh mapping whose pages fault in on every request.
class LoopBuffer {
public:
    LoopBuffer() {
        if (free_buffers().empty()) {
            data_.reset(new char[loop_buffer_size]);
        } else {
            data_ = std::move(free_buffers().back());
            free_buffers().pop_back();
        }
    }
    LoopBuffer(const LoopBuffer &) = delete;
    LoopBuffer &operator=(const LoopBuffer &) = delete;
    ~LoopBuffer() {
        // At most 16 buffers stay per thread, which is 16 * 256 KiB = 4 MiB; further ones are
        // freed with their owner. The list is thread-local and therefore needs no lock.
        if (free_buffers().size() < 16) {
            free_buffers().push_back(std::move(data_));
        }
    }
    char *get() { return data_.get(); }

private:
    static std::vector<std::unique_ptr<char[]>> &free_buffers() {
        thread_local std::vector<std::unique_ptr<char[]>> buffers;
        return buffers;
    }
    std::unique_ptr<char[]> data_;
};

// Owns the descriptor until release(), so a failure or a cancelled coroutine closes the file.
// After release() the caller has to close it or pass it on.
struct FileGuard {
    int fd = -1;
    ~FileGuard() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    int release() { return std::exchange(fd, -1); }
};

// Stops the transfer on every way out of the coroutine, including an exception or its destruction
// while suspended, so a cancelled download does not leave its thread working.
struct StopOnExit {
    std::shared_ptr<Transfer> transfer;
    ~StopOnExit() {
        if (transfer) {
            transfer->stop();
        }
    }
};

// httpx takes its proxies from the environment; a download that would go
// through one is left to httpx.
bool proxies_configured() {
#ifdef __linux__
    for (const char *name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                             "all_proxy", "ALL_PROXY"}) {
        const char *value = std::getenv(name);
        // A variable that is set but empty counts as no proxy.
        if (value != nullptr && *value != '\0') {
            return true;
        }
    }
    return false;
#else
    py::dict proxies = zrt::lookup("urllib.request", "getproxies")();
    return proxies.contains("http") || proxies.contains("https") || proxies.contains("all");
#endif
}

// Takes the URL's raw parts, already encoded for the wire. httpx gives no port when the URL uses
// the scheme's default, so 443 or 80 is filled in for connecting, while the Host header keeps the
// netloc as httpx has it.
Target target_of(py::handle parsed) {
    Target t;
    std::string scheme = py::str(parsed.attr("scheme"));
    t.tls = scheme == "https";
    t.host = parsed.attr("raw_host").cast<std::string>();
    py::object port = parsed.attr("port");
    t.port = port.is_none() ? (t.tls ? 443 : 80) : port.cast<int>();
    t.host_header = parsed.attr("netloc").cast<std::string>();
    t.request_target = parsed.attr("raw_path").cast<std::string>();
    return t;
}

// The User-Agent httpx sends, so that servers see one client either way.
const std::string &user_agent() {
    static const std::string text =
        "python-httpx/" + py::str(zrt::global("httpx").attr("__version__")).cast<std::string>();
    return text;
}

// The trust store httpx would use.
tls::Trust trust_from_environment() {
    // SSL_CERT_FILE wins over SSL_CERT_DIR, and certifi's bundle serves when both are unset or
    // empty. The environment is read on each call, and the result becomes part of the connection
    // pool's key.
    py::object environ = zrt::lookup("os", "environ");
    tls::Trust trust;
    std::string file = py::str(environ.attr("get")("SSL_CERT_FILE", ""));
    std::string dir = py::str(environ.attr("get")("SSL_CERT_DIR", ""));
    if (!file.empty()) {
        trust.ca_file = file;
    } else if (!dir.empty()) {
        trust.ca_dir = dir;
    } else {
        trust.ca_file = py::str(zrt::lookup("certifi", "where")());
    }
    return trust;
}

// Writes all of `data`; false with `error` set on failure.
bool write_file(int fd, const char *data, std::size_t size, std::string &error) {
    // One write may take only part of the data: if 60000 of 100000 bytes go out, the next turn
    // writes the remaining 40000. It is called without the GIL, so it must not touch Python
    // objects; errors travel back as text.
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = std::string("file write failed: ") + std::strerror(errno);
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Follows a transfer running on a thread until it settles.
zrt::Coro follow(Download &d, std::shared_ptr<Transfer> transfer, Outcome &out) {
    StopOnExit guard{transfer};
    for (;;) {
        Transfer::State state = transfer->state();
        if (state == Transfer::State::Streaming || state == Transfer::State::Done) {
            const Verdict &v = transfer->verdict();
            // Runs again on each wake-up in these states, so begin_body has to tolerate repeated
            // calls with the same verdict.
            begin_body(d, v.required, v.stored);
            advance_bar(d, transfer->written());
        }
        if (auto record = transfer->take_record()) {
            co_await send_progress(d.remote, record->total, record->downloaded,
                                   record->bytes_per_second);
        }
        switch (state) {
        case Transfer::State::Redirect:
            out.kind = Outcome::Redirect;
            out.location = *transfer->head().get("location");
            co_return py::none();
        case Transfer::State::Unsupported:
            out.kind = Outcome::Unsupported;
            co_return py::none();
        case Transfer::State::Judged:
            out.kind = Outcome::Judged;
            out.verdict = transfer->verdict();
            co_return py::none();
        case Transfer::State::Done:
            out.kind = Outcome::Done;
            out.verdict = transfer->verdict();
            co_return py::none();
        case Transfer::State::Failed:
            // Has to raise: a return from fail would drop into the default case and wait again on
            // a transfer that has already ended.
            fail(transfer->error());
        default:
            break;
        }
        co_await d.waker.next();
    }
}

// One request on a kept-alive connection, on the loop's thread.
zrt::Coro loop_request(Download &d, const TransferSettings &settings, const AttemptPlan &plan,
                       const std::string &key, std::unique_ptr<Connection> &conn, Outcome &out) {
    // The caller owns the connection and this object lives in the coroutine's frame, so the
    // registration is removed before the caller's reset can close the descriptor.
    SocketWait socket(zrt::global("asyncio").attr("get_running_loop")(), conn->fd());
    LoopBuffer buffer;

    // A server that closed the idle connection shows it here, or by ending the
    // stream before any answer: the request then goes out again, on a new one.
    std::string request = request_text(settings.target, settings.user_agent, settings.headers);
    for (std::size_t sent = 0; sent < request.size();) {
        bool want_write = true;
        long n = -1;
        try {
            n = conn->try_write(request.data() + sent, request.size() - sent, want_write);
        } catch (const std::exception &) {
            out.kind = Outcome::Stale;
            co_return py::none();
        }
        // A negative count means the connection cannot go on yet, and want_write says which
        // readiness to wait for. Under TLS a write may first need the socket to be readable, so
        // the direction is not assumed.
        if (n < 0) {
            co_await socket.until_ready(want_write, settings.timeout);
            socket.done();
            continue;
        }
        sent += static_cast<std::size_t>(n);
    }

    ResponseReader reader;
    std::size_t have = 0;
    std::size_t used = 0;
    bool answered = false;
    while (!reader.head_complete()) {
        bool want_write = false;
        long n = -1;
        std::string error;
        try {
            // Released for the read alone. If try_read throws, unwinding takes the GIL back before
            // the handler runs, so the Python calls further down have it.
            py::gil_scoped_release unlocked;
            n = conn->try_read(buffer.get(), loop_buffer_size, want_write);
        } catch (const std::exception &e) {
            error = e.what();
        }
        if (!error.empty() || n == 0) {
            // Before the first byte, an error or end of stream means the idle connection had died,
            // and the request may be sent again. Once part of an answer has arrived, the same
            // event fails the attempt.
            if (!answered) {
                out.kind = Outcome::Stale;
                co_return py::none();
            }
            fail(error.empty() ? "connection closed before the response" : error);
        }
        if (n < 0) {
            co_await socket.until_ready(want_write, settings.timeout);
            socket.done();
            continue;
        }
        answered = true;
        have = static_cast<std::size_t>(n);
        try {
            // Each call passes only the latest read, so the reader itself keeps a head split over
            // several reads. The return value is where the body starts: if the final read brings
            // 1500 bytes of which 400 end the head, the remaining 1100 are body bytes.
            used = reader.feed_head(buffer.get(), have);
        } catch (const std::exception &e) {
            fail(e.what());
        }
    }

    const ResponseHead &head = reader.head();
    // This return and the ones below for decoding and for other verdicts leave a possibly unread
    // body on the connection. They do not give it to the pool; native_attempt drops it instead.
    if (is_redirect(head)) {
        out.kind = Outcome::Redirect;
        out.location = *head.get("location");
        co_return py::none();
    }
    if (needs_decoding(head)) {
        out.kind = Outcome::Unsupported;
        co_return py::none();
    }
    Verdict v;
    FileGuard file;
    try {
        // The file is opened only after the verdict is to write, so a refused response does not
        // touch what is already stored.
        v = judge(plan, head);
        if (v.kind == Verdict::Write) {
            reader.start_body();
            file.fd = open_for_writing(plan.path, v.append);
        }
    } catch (const std::exception &e) {
        fail(e.what());
    }
    out.verdict = v;
    if (v.kind != Verdict::Write) {
        out.kind = Outcome::Judged;
        co_return py::none();
    }

    begin_body(d, v.required, v.stored);
    RecordClock records{settings.record_interval, now_seconds(), v.stored};
    // Counts the whole file, resumed part included: with 1000000 bytes stored, a first chunk of
    // 65536 makes it 1065536. Subtracting v.stored gives this attempt's share.
    long long written = v.stored;
    std::optional<ProgressRecord> due;
    // Called by the reader from inside feed_body, where nothing can be awaited. A progress record
    // that falls due is therefore parked in `due` for the loop below to send, a newer one
    // replacing an older, and a write error is thrown through the reader.
    auto emit = [&](const char *data, std::size_t size) {
        if (size == 0) {
            return;
        }
        std::string error;
        bool ok;
        {
            py::gil_scoped_release unlocked;
            ok = write_file(file.fd, data, size, error);
        }
        if (!ok) {
            throw std::runtime_error(error);
        }
        written += static_cast<long long>(size);
        if (auto record = records.after_chunk(written, v.required, now_seconds())) {
            due = record;
        }
    };

    // Body bytes that came with the head are fed first. Completion is then tested before any read,
    // so an empty or already complete body does not wait for data that will not come.
    std::size_t at = used;
    for (;;) {
        if (at < have) {
            try {
                reader.feed_body(buffer.get() + at, have - at, emit);
            } catch (const std::exception &e) {
                fail(e.what());
            }
            at = have;
            advance_bar(d, written);
        }
        if (due) {
            ProgressRecord record = *std::exchange(due, std::nullopt);
            socket.clear();
            co_await send_progress(d.remote, record.total, record.downloaded, record.bytes_per_second);
        }
        if (reader.body_complete()) {
            break;
        }
        // Reached with the buffer fully fed and the body incomplete, so no received bytes are left
        // behind. The socket leaves the loop before the connection changes hands; connection,
        // reader and file then belong to the transfer and must not be used here again.
        if (written - v.stored >= hand_over_size) {
            socket.clear();
            TransferSettings handed = settings;
            handed.wake_fd = d.waker.write_fd();
            std::shared_ptr<Transfer> transfer = Transfer::continue_body(
                handed, std::move(conn), std::move(reader), file.release(), written, v.required, records);
            // Sets the outcome itself, hence the direct return.
            co_await follow(d, transfer, out);
            co_return py::none();
        }
        bool want_write = false;
        long n = -1;
        std::string error;
        try {
            py::gil_scoped_release unlocked;
            n = conn->try_read(buffer.get(), loop_buffer_size, want_write);
            // The reader decides whether the stream may end here: a throw becomes a failed
            // attempt, a plain return ends the loop with the body accepted.
            if (n == 0) {
                reader.end_of_stream();
            }
        } catch (const std::exception &e) {
            error = e.what();
        }
        if (!error.empty()) {
            fail(error);
        }
        if (n == 0) {
            break;
        }
        if (n < 0) {
            co_await socket.until_ready(want_write, settings.timeout);
            socket.done();
            continue;
        }
        have = static_cast<std::size_t>(n);
        at = 0;
    }
    ::close(file.release());
    // The registration goes before the connection enters the pool, because its next user registers
    // the same descriptor with callbacks of its own.
    socket.clear();
    if (reader.reusable()) {
        ConnectionPool::instance().give(key, std::move(conn));
    }
    out.kind = Outcome::Done;
    co_return py::none();
}

} // namespace

// --- the wake-up pipe -----------------------------------------------------------

int Waker::write_fd() {
    if (write_fd_ < 0) {
        open(); // only downloads that use a thread need the pipe
    }
    return write_fd_;
}

void Waker::open() {
    int fds[2];
    if (::pipe(fds) != 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    // Both ends are non-blocking: the drain loop in the callback ends once the pipe is empty and
    // does not hang the event loop, and a full pipe does not block the writer. Close-on-exec keeps
    // the pipe out of programs started meanwhile.
    for (int fd : fds) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
    }
    // Stored before the calls into asyncio, so that close() can still release the pipe if one of
    // them raises. The registered flag is set last and so stands for a registration that
    // succeeded.
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    slot_ = py::list(1);
    slot_[0] = py::none();
    loop_ = zrt::global("asyncio").attr("get_running_loop")();
    int fd = read_fd_;
    py::list slot = slot_;
    py::cpp_function on_readable([fd, slot]() {
        char drain[256];
        // Several wake-up bytes may have piled up; they are drained together and complete one
        // future.
        while (::read(fd, drain, sizeof drain) > 0) {
        }
        py::object future = slot[0];
        if (!future.is_none() && !truthy(future.attr("done")())) {
            future.attr("set_result")(py::none());
        }
    });
    loop_.attr("add_reader")(read_fd_, on_readable);
    registered_ = true;
}

// Needs an earlier write_fd(), which opens the pipe and sets the loop. There is one slot, so only
// one waiter is served at a time.
py::object Waker::next() {
    py::object future = loop_.attr("create_future")();
    slot_[0] = future;
    return future;
}

void Waker::close() noexcept {
    if (registered_) {
        registered_ = false;
        try {
            // The reader is removed while the descriptor is still open: once closed, its number
            // could be given to another file.
            loop_.attr("remove_reader")(read_fd_);
        } catch (py::error_already_set &err) {
            err.discard_as_unraisable("removing a download's wake-up reader");
        } catch (...) {
        }
    }
    if (read_fd_ >= 0) {
        ::close(read_fd_);
        ::close(write_fd_);
        read_fd_ = write_fd_ = -1;
    }
}

// --- choosing and running the engine --------------------------------------------

std::optional<py::object> native_target(py::handle url) {
    if (!truthy(zrt::global("NATIVE_TRANSFERS")) || proxies_configured()) {
        return std::nullopt;
    }
    py::object parsed;
    try {
        parsed = zrt::global("httpx").attr("URL")(url);
    } catch (py::error_already_set &) {
        return std::nullopt; // httpx reports the bad URL as a failed attempt
    }
    std::string scheme = py::str(parsed.attr("scheme"));
    // A URL with a user name or password is left to httpx, which turns it into authentication.
    if ((scheme != "http" && scheme != "https") || py::len(parsed.attr("userinfo")) != 0) {
        return std::nullopt;
    }
    if (scheme == "https" && !tls::available()) {
        return std::nullopt;
    }
    return parsed;
}

// Follows redirects one hop per turn of the loop, trying a pooled connection first and a thread
// otherwise. Returns Complete after the completion test, or StartAgain when the caller has to
// begin anew, with httpx or with a fresh file; other failures raise.
zrt::Coro native_attempt(Download &d, bool resumed, long long stored) {
    AttemptPlan plan = plan_of(d, resumed, stored);
    TransferSettings settings;
    if (resumed) {
        // With 1000 bytes stored this is "bytes=1000-": offsets start at 0, so it asks for the
        // first missing byte onward. It is set outside the loop and goes out again on each
        // redirect.
        settings.headers.emplace_back("Range", "bytes=" + std::to_string(stored) + "-");
    }
    settings.user_agent = user_agent();
    settings.timeout = request_timeout;
    settings.wake_interval = d.with_progress_bar ? bar_refresh_interval : 0;
    settings.record_interval = d.remote.is_none() ? 0 : status_update_interval;

    py::object url = d.parsed_url;
    Outcome out;
    for (int redirects = 0;; ++redirects) {
        settings.target = target_of(url);
        // Computed per hop, since a redirect may change scheme or host. Plain HTTP gets an empty
        // trust, so certificate settings do not split its pooled connections.
        settings.trust = settings.target.tls ? trust_from_environment() : tls::Trust{};
        std::string key = ConnectionPool::key(settings.target, settings.trust);
        // Clears the previous hop's redirect; without it, a hop that finds no pooled connection
        // would not look Stale and would never be requested.
        out = Outcome{};
        std::unique_ptr<Connection> conn = ConnectionPool::instance().take(key);
        if (conn) {
            co_await loop_request(d, settings, plan, key, conn, out);
            // Drops a connection that was neither pooled nor handed over, before a replacement is
            // started.
            conn.reset();
        }
        if (out.kind == Outcome::Stale) {
            settings.wake_fd = d.waker.write_fd();
            std::shared_ptr<Transfer> transfer = Transfer::start(settings, plan);
            co_await follow(d, transfer, out);
        }
        if (out.kind != Outcome::Redirect) {
            break;
        }
        // Tested after the response, so the limit is the number of redirects followed: with a
        // limit of 3, the fourth redirect fails.
        if (redirects == max_redirects) {
            fail("too many redirects");
        }
        py::object joined = url.attr("join")(out.location);
        // The new address passes the same checks as the first, so a redirect to another scheme or
        // to a URL with credentials goes to httpx.
        auto next = native_target(joined);
        if (!next) {
            d.native = false; // httpx follows the redirects from the start
            co_return py::int_(StartAgain);
        }
        url = *next;
    }
    if (out.kind == Outcome::Unsupported) {
        d.native = false; // the body needs decoding: httpx does that
        co_return py::int_(StartAgain);
    }
    const Verdict &v = out.verdict;
    if (out.kind == Outcome::Judged) {
        if (v.kind == Verdict::Fail) {
            fail(v.reason);
        }
        // The stored part cannot be continued: the file is reset and the next attempt is forced to
        // be a fresh one. A judged verdict that is neither this nor a failure goes on to the
        // completion test without a body.
        if (v.kind == Verdict::Restart) {
            start_file_over(d);
            d.force_fresh = true;
            co_return py::int_(StartAgain);
        }
    }
    completion_test(d, v.required);
    co_return py::int_(Complete);
}

} // namespace zimra_http

#endif
