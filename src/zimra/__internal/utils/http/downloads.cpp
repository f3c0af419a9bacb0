// Resumable file downloads with progress, on the caller's event loop.
//
// Two engines share the attempt logic below. The native engine (transfer.hpp)
// moves the bytes on a thread of its own and is used whenever it can serve the
// URL as httpx would: http or https without a proxy from the environment and
// without credentials in the URL. Everything else goes through httpx's
// AsyncClient, writing with aiofiles.
#include "downloads.hpp"

#include <zimra_runtime/runtime.hpp>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "drive.hpp"
#include "tls.hpp"
#include "transfer.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace zimra_http {
namespace {

constexpr double retry_interval = 5;
constexpr double status_update_interval = 1;
constexpr double request_timeout = 30;
constexpr double bar_refresh_interval = 0.1;
constexpr int max_redirects = 20;
const char *const connection_error_message =
    "connection error. Please check your internet connection and try again";

// What an attempt ends with when it does not raise.
constexpr int Complete = 0;
constexpr int StartAgain = 1;

bool truthy(py::handle value) { return PyObject_IsTrue(value.ptr()) == 1; }

void print_line() { zrt::lookup("builtins", "print")(); }

// Ends an attempt; the caller reports it in its own words.
[[noreturn]] void fail(const std::string &reason) {
    PyErr_SetString(PyExc_ConnectionError, reason.c_str());
    throw py::error_already_set();
}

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
    bool native = false;
    py::object parsed_url;    // httpx.URL of `url`, for the native engine
    bool force_fresh = false; // the next attempt starts the file over
    py::object client;        // httpx.AsyncClient, opened by the first httpx attempt
};

// What the status and headers of a response mean for the file.
struct Verdict {
    enum Kind { Write, Restart, Complete, Fail } kind = Fail;
    bool append = false;
    long long stored = 0;   // bytes kept from the file on disk
    long long required = 0; // size the file must reach
    std::string reason;
};

long long content_length(const std::optional<std::string> &text) {
    if (!text) {
        return 0;
    }
    // int() as the header is read elsewhere: a value that is not an integer
    // fails the attempt.
    return zrt::lookup("builtins", "int")(py::str(*text)).cast<long long>();
}

// "bytes 100-199/1000" -> first byte 100; "bytes */1000" -> total 1000.
std::optional<long long> range_part(const std::optional<std::string> &header, bool total) {
    if (!header) {
        return std::nullopt;
    }
    const std::string &h = *header;
    auto space = h.find(' ');
    if (space == std::string::npos) {
        return std::nullopt;
    }
    std::string rest = h.substr(space + 1);
    std::string part;
    if (total) {
        auto slash = rest.find('/');
        if (slash == std::string::npos) {
            return std::nullopt;
        }
        part = rest.substr(slash + 1);
    } else {
        part = rest.substr(0, rest.find('-'));
    }
    try {
        std::size_t used = 0;
        long long value = std::stoll(part, &used);
        if (used != part.size()) {
            return std::nullopt;
        }
        return value;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

// A fresh attempt takes only 2xx. A resumed one appends a 206 that continues
// the stored bytes, starts over on 200 (the whole file came), and reads 416 as
// "the stored file is complete" only when it has the known size.
Verdict judge(const Download &d, bool resumed, long long stored, int status,
              const std::optional<std::string> &length, const std::optional<std::string> &range) {
    Verdict v;
    auto required = [&](long long total) {
        return d.known_file_size.is_none() ? total : d.known_file_size.cast<long long>();
    };
    if (!resumed) {
        if (status < 200 || status > 299) {
            v.reason = "server answered " + std::to_string(status);
            return v;
        }
        v.kind = Verdict::Write;
        v.required = required(content_length(length));
        return v;
    }
    if (status == 206) {
        auto first = range_part(range, false);
        if (first && *first != stored) {
            v.kind = Verdict::Restart;
            return v;
        }
        v.kind = Verdict::Write;
        v.append = true;
        v.stored = stored;
        v.required = required(content_length(length) + stored);
        return v;
    }
    if (status == 200) {
        v.kind = Verdict::Write;
        v.required = required(content_length(length));
        return v;
    }
    if (status == 416) {
        std::optional<long long> known;
        if (!d.known_file_size.is_none()) {
            known = d.known_file_size.cast<long long>();
        } else {
            known = range_part(range, true);
        }
        if (known && stored >= *known) {
            v.kind = Verdict::Complete;
            v.required = *known;
        } else {
            v.kind = Verdict::Restart;
        }
        return v;
    }
    v.reason = "server answered " + std::to_string(status);
    return v;
}

// Empties the file so that the next attempt starts from its first byte.
void start_file_over(const Download &d) {
    zrt::lookup("builtins", "open")(d.destination, "wb").attr("close")();
}

void completion_test(const Download &d, long long required) {
    py::object size = zrt::global("info").attr("get_file_size")(d.destination);
    if (size.cast<long long>() < required) {
        zrt::restore_error(zrt::global("HttpConnectionException")(connection_error_message));
        throw py::error_already_set();
    }
}

py::object make_bar(long long total, long long initial) {
    bool ascii = py::str(zrt::global("system").attr("get_os_name")()).cast<std::string>() == "Windows";
    return zrt::global("tqdm").attr("tqdm")(
        "total"_a = total, "initial"_a = initial, "unit"_a = "B", "unit_scale"_a = true,
        "unit_divisor"_a = 1024, "ascii"_a = ascii, "dynamic_ncols"_a = true,
        "file"_a = zrt::global("sys").attr("stdout"));
}

// Hands a record to the platform through the session's callbacks; a failing
// callback never stops the download.
zrt::Coro send_progress(py::object remote, long long total, long long downloaded, long long rate) {
    py::dict record;
    record["total_size"] = total;
    record["downloaded"] = downloaded;
    record["bytes_per_second"] = rate;
    try {
        py::object send = remote["send_download_progress"];
        py::object channel = remote["channel_name"];
        co_await send(record, channel);
    } catch (py::error_already_set &err) {
        if (!zrt::error_is(err, PyExc_Exception)) {
            throw;
        }
    }
    co_return py::none();
}

#ifndef _WIN32

// The loop side of the engine's wake-up pipe.
class Waker {
public:
    Waker() = default;
    Waker(const Waker &) = delete;
    Waker &operator=(const Waker &) = delete;
    ~Waker() { close(); }

    void open() {
        int fds[2];
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
            PyErr_SetFromErrno(PyExc_OSError);
            throw py::error_already_set();
        }
        read_fd_ = fds[0];
        write_fd_ = fds[1];
        slot_ = py::list(1);
        slot_[0] = py::none();
        loop_ = zrt::global("asyncio").attr("get_running_loop")();
        int fd = read_fd_;
        py::list slot = slot_;
        py::cpp_function on_readable([fd, slot]() {
            char drain[256];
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

    int write_fd() const { return write_fd_; }

    // A future that the next wake-up completes.
    py::object next() {
        py::object future = loop_.attr("create_future")();
        slot_[0] = future;
        return future;
    }

    void close() noexcept {
        if (registered_) {
            registered_ = false;
            try {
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

private:
    int read_fd_ = -1;
    int write_fd_ = -1;
    py::list slot_;
    py::object loop_;
    bool registered_ = false;
};

// Stops the transfer whichever way the attempt ends.
struct StopOnExit {
    std::shared_ptr<Transfer> transfer;
    ~StopOnExit() {
        if (transfer) {
            transfer->stop();
        }
    }
};

std::optional<std::string> header(const ResponseHead &head, const char *name) {
    const std::string *value = head.get(name);
    return value ? std::optional<std::string>(*value) : std::nullopt;
}

// httpx takes its proxies from the environment; a download that would go
// through one is left to httpx.
bool proxies_configured() {
#ifdef __linux__
    for (const char *name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                             "all_proxy", "ALL_PROXY"}) {
        const char *value = std::getenv(name);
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

// The URL, parsed, when the native engine serves it the way httpx would.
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
    if (scheme != "http" && scheme != "https") {
        return std::nullopt;
    }
    if (py::len(parsed.attr("userinfo")) != 0) {
        return std::nullopt;
    }
    if (scheme == "https" && !tls::available()) {
        return std::nullopt;
    }
    return parsed;
}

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

tls::Trust trust_from_environment() {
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

int open_for_writing(const Download &d, bool append) {
    std::string path = py::str(zrt::lookup("os", "fspath")(d.destination));
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) {
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
        throw py::error_already_set();
    }
    return fd;
}

zrt::Coro native_attempt(Download &d, Waker &waker, bool resumed, long long stored) {
    TransferSettings settings;
    if (resumed) {
        settings.headers.emplace_back("Range", "bytes=" + std::to_string(stored) + "-");
    }
    settings.user_agent = "python-httpx/" + py::str(zrt::global("httpx").attr("__version__")).cast<std::string>();
    settings.timeout = request_timeout;
    settings.wake_interval = d.with_progress_bar ? bar_refresh_interval : 0;
    settings.record_interval = d.remote.is_none() ? 0 : status_update_interval;
    settings.wake_fd = waker.write_fd();

    py::object url = d.parsed_url;
    StopOnExit guard;
    for (int redirects = 0;; ++redirects) {
        settings.target = target_of(url);
        if (settings.target.tls) {
            settings.trust = trust_from_environment();
        }
        guard.transfer = Transfer::start(settings);
        while (guard.transfer->state() == Transfer::State::Requesting) {
            co_await waker.next();
        }
        if (guard.transfer->state() == Transfer::State::Failed) {
            fail(guard.transfer->error());
        }
        const ResponseHead &head = guard.transfer->head();
        const std::string *location = head.get("location");
        bool redirect = (head.status >= 301 && head.status <= 303) || head.status == 307 ||
                        head.status == 308;
        if (!redirect || location == nullptr) {
            break;
        }
        if (redirects == max_redirects) {
            fail("too many redirects");
        }
        guard.transfer->stop();
        auto next = native_target(url.attr("join")(*location));
        if (!next) {
            d.native = false; // httpx follows the redirects from the start
            co_return py::int_(StartAgain);
        }
        url = *next;
    }
    Transfer &transfer = *guard.transfer;
    const ResponseHead &head = transfer.head();
    auto encoding = header(head, "content-encoding");
    if (encoding && *encoding != "identity") {
        d.native = false; // the body needs decoding: httpx does that
        co_return py::int_(StartAgain);
    }
    Verdict v = judge(d, resumed, stored, head.status, header(head, "content-length"),
                      header(head, "content-range"));
    if (v.kind == Verdict::Fail) {
        fail(v.reason);
    }
    if (v.kind == Verdict::Restart) {
        transfer.stop();
        start_file_over(d);
        d.force_fresh = true;
        co_return py::int_(StartAgain);
    }
    if (v.kind == Verdict::Complete) {
        transfer.stop();
        completion_test(d, v.required);
        co_return py::int_(Complete);
    }

    py::object bar = py::none();
    if (d.with_progress_bar) {
        bar = make_bar(v.required, v.stored);
    } else {
        zrt::global("system").attr("get_os_name")();
    }
    try {
        transfer.accept(open_for_writing(d, v.append), v.stored, v.required);
        long long shown = v.stored;
        for (;;) {
            Transfer::State state = transfer.state();
            long long written = transfer.written();
            if (!bar.is_none() && written > shown) {
                bar.attr("update")(written - shown);
                shown = written;
            }
            if (auto record = transfer.take_record()) {
                co_await send_progress(d.remote, record->total, record->downloaded,
                                       record->bytes_per_second);
            }
            if (state == Transfer::State::Done) {
                break;
            }
            if (state == Transfer::State::Failed) {
                fail(transfer.error());
            }
            co_await waker.next();
        }
    } catch (...) {
        transfer.stop();
        if (!bar.is_none()) {
            bar.attr("close")();
        }
        throw;
    }
    if (!bar.is_none()) {
        bar.attr("close")();
    }
    completion_test(d, v.required);
    co_return py::int_(Complete);
}

#endif

// The same attempt through httpx and aiofiles.
zrt::Coro httpx_attempt(Download &d, bool resumed, long long stored) {
    if (d.client.is_none()) {
        d.client = zrt::global("httpx").attr("AsyncClient")("follow_redirects"_a = true);
    }
    py::dict headers;
    if (resumed) {
        headers["Range"] = "bytes=" + std::to_string(stored) + "-";
    }
    py::object request = d.client.attr("build_request")("GET", d.url, "headers"_a = headers,
                                                        "timeout"_a = request_timeout);
    py::object response = co_await d.client.attr("send")(request, "stream"_a = true);

    py::object failure;
    py::object bar = py::none();
    py::object file = py::none();
    int outcome = Complete;
    long long required = 0;
    try {
        auto get = [&](const char *name) -> std::optional<std::string> {
            py::object value = response.attr("headers").attr("get")(name);
            return value.is_none() ? std::nullopt : std::optional<std::string>(py::str(value));
        };
        Verdict v = judge(d, resumed, stored, response.attr("status_code").cast<int>(),
                          get("content-length"), get("content-range"));
        required = v.required;
        if (v.kind == Verdict::Fail) {
            fail(v.reason);
        } else if (v.kind == Verdict::Restart) {
            start_file_over(d);
            d.force_fresh = true;
            outcome = StartAgain;
        } else if (v.kind == Verdict::Write) {
            py::object clock = zrt::global("time").attr("time");
            if (d.with_progress_bar) {
                bar = make_bar(v.required, v.stored);
            } else {
                zrt::global("system").attr("get_os_name")();
            }
            double last_record_time = clock().cast<double>();
            long long downloaded = v.stored;
            long long last_record_bytes = downloaded;
            const char *mode = v.append ? "ab" : "wb";
            file = co_await zrt::global("aiofiles").attr("open")(d.destination, mode);
            py::object chunks = response.attr("aiter_bytes")().attr("__aiter__")();
            for (;;) {
                py::object chunk;
                try {
                    chunk = co_await chunks.attr("__anext__")();
                } catch (py::error_already_set &err) {
                    if (!zrt::error_is(err, PyExc_StopAsyncIteration)) {
                        throw;
                    }
                    break;
                }
                auto size = static_cast<long long>(py::len(chunk));
                if (size == 0) {
                    continue;
                }
                if (!bar.is_none()) {
                    bar.attr("update")(size);
                }
                co_await file.attr("write")(chunk);
                co_await file.attr("flush")();
                downloaded += size;
                double now = clock().cast<double>();
                if (!d.remote.is_none() && now - last_record_time >= status_update_interval) {
                    last_record_time = now;
                    auto rate = static_cast<long long>((downloaded - last_record_bytes) /
                                                       status_update_interval);
                    last_record_bytes = downloaded;
                    co_await send_progress(d.remote, v.required, downloaded, rate);
                }
            }
        }
    } catch (py::error_already_set &err) {
        failure = zrt::exception_of(err);
    }
    // Closing awaits, which a coroutine being closed may not do.
    bool closing = failure && PyErr_GivenExceptionMatches(failure.ptr(), PyExc_GeneratorExit);
    if (!file.is_none() && !closing) {
        co_await file.attr("close")();
    }
    if (!bar.is_none()) {
        bar.attr("close")();
    }
    if (!closing) {
        co_await response.attr("aclose")();
    }
    if (failure) {
        zrt::restore_error(failure);
        throw py::error_already_set();
    }
    completion_test(d, required);
    co_return py::int_(outcome);
}

zrt::Coro download_file_from_url(py::object url, py::object destination, py::object remote,
                                 py::object retry, py::object known_file_size,
                                 py::object with_progress_bar, py::object resume,
                                 py::object pbar) {
    Download d;
    d.url = url;
    d.destination = destination;
    d.remote = remote;
    d.known_file_size = known_file_size;
    d.pbar = pbar;
    d.retry = truthy(retry);
    d.with_progress_bar = truthy(with_progress_bar);
    d.resume = truthy(resume);
    d.client = py::none();
#ifndef _WIN32
    if (auto parsed = native_target(url)) {
        d.native = true;
        d.parsed_url = *parsed;
    }
    Waker waker;
    if (d.native) {
        waker.open();
    }
#endif

    py::object escaping; // what ends the call, raised after the client is closed
    for (;;) {
        py::object failure;
        py::object result;
        try {
            bool resumed = d.resume && !d.force_fresh &&
                           truthy(zrt::global("info").attr("file_exists")(d.destination));
            d.force_fresh = false;
            long long stored = 0;
            if (resumed) {
                stored = zrt::global("info").attr("get_file_size")(d.destination).cast<long long>();
            }
            if (d.with_progress_bar) {
                print_line();
            }
#ifndef _WIN32
            if (d.native) {
                result = co_await native_attempt(d, waker, resumed, stored);
            } else
#endif
            {
                result = co_await httpx_attempt(d, resumed, stored);
            }
        } catch (py::error_already_set &err) {
            failure = zrt::exception_of(err);
        }
        if (!failure) {
            if (result.cast<int>() == StartAgain) {
                continue;
            }
            break;
        }
        if (PyErr_GivenExceptionMatches(failure.ptr(), PyExc_KeyboardInterrupt)) {
            if (d.with_progress_bar) {
                print_line();
            }
            escaping = py::reinterpret_borrow<py::object>(PyExc_Exception)("download cancelled");
            PyException_SetContext(escaping.ptr(), failure.inc_ref().ptr());
            break;
        }
        if (!PyErr_GivenExceptionMatches(failure.ptr(), PyExc_Exception)) {
            escaping = failure; // cancellation, exit: not a failed attempt
            break;
        }
        if (d.with_progress_bar) {
            print_line();
        }
        if (!d.retry) {
            escaping = zrt::global("HttpConnectionException")(connection_error_message);
            PyException_SetContext(escaping.ptr(), failure.inc_ref().ptr());
            break;
        }
        try {
            co_await zrt::global("asyncio").attr("sleep")(retry_interval);
        } catch (py::error_already_set &err) {
            escaping = zrt::exception_of(err);
            break;
        }
    }

    bool closing = escaping && PyErr_GivenExceptionMatches(escaping.ptr(), PyExc_GeneratorExit);
    if (!d.client.is_none() && !closing) {
        co_await d.client.attr("aclose")();
    }
    if (escaping) {
        zrt::restore_error(escaping);
        throw py::error_already_set();
    }
    if (d.with_progress_bar) {
        print_line();
    } else if (!d.pbar.is_none()) {
        d.pbar.attr("update")(1);
    }
    co_return py::none();
}

} // namespace

void register_downloads(py::module_ &m) {
    for (const char *name : {"requests", "tqdm", "sys", "asyncio", "time", "httpx", "aiofiles"}) {
        if (!py::hasattr(m, name)) {
            m.attr(name) = zrt::import(name);
        }
    }
    if (!py::hasattr(m, "system")) {
        m.attr("system") = zrt::import("zimra.__internal.utils.system");
    }
    if (!py::hasattr(m, "info")) {
        m.attr("info") = zrt::import("zimra.__internal.utils.io.info");
    }
    // Downloads move their bytes natively where the native engine can serve
    // the URL; false sends every download through httpx.
    m.attr("NATIVE_TRANSFERS") = true;
    register_drive(m);
    m.def("download_file_from_url", &download_file_from_url, py::arg("url"),
          py::arg("destination"), py::arg("remote") = py::none(), py::arg("retry") = false,
          py::arg("known_file_size") = py::none(), py::arg("with_progress_bar") = true,
          py::arg("resume") = true, py::arg("pbar") = py::none());
}

} // namespace zimra_http
