// Resumable file downloads with progress, on the caller's event loop. The
// attempt loop lives here; attempt.cpp runs one attempt on libcurl through
// the loop's driver (engine.hpp).
#include "downloads.hpp"

#include <curl/curl.h>

#include "digest.hpp"
#include "download.hpp"
#include "drive.hpp"
#include "engine.hpp"
#include "slices.hpp"

using namespace pybind11::literals;

namespace zimra_http {

void fail(const std::string &reason, bool permanent) {
    if (permanent) {
        zrt::raise_new(zrt::global("DownloadRefused"), reason);
    }
    zrt::raise_new(PyExc_ConnectionError, reason);
}

AttemptPlan plan_of(const Download &d, bool resumed, long long stored) {
    AttemptPlan plan;
    plan.path = zrt::fsencode(d.destination);
    plan.resumed = resumed;
    plan.stored = stored;
    if (!d.known_file_size.is_none()) {
        plan.known_size = d.known_file_size.cast<long long>();
    }
    return plan;
}

void completion_test(const Download &d, long long required, long long size) {
    if (size < 0) {
        size = zrt::global("info").attr("get_file_size")(d.destination).cast<long long>();
    }
    if (size < required) {
        zrt::raise(zrt::global("HttpConnectionException")(connection_error_message));
    }
}

void begin_body(Download &d, long long total, long long stored) {
    if (d.body_begun) {
        return;
    }
    d.body_begun = true;
    if (!d.with_progress_bar) {
        return; // the operating system matters only to the bar's characters
    }
    bool ascii = py::str(zrt::global("system").attr("get_os_name")()).cast<std::string>() == "Windows";
    d.bar = zrt::global("tqdm").attr("tqdm")(
        "total"_a = total, "initial"_a = stored, "unit"_a = "B", "unit_scale"_a = true,
        "unit_divisor"_a = 1024, "ascii"_a = ascii, "dynamic_ncols"_a = true,
        "file"_a = zrt::global("sys").attr("stdout"));
    d.bar_shown = stored;
}

void advance_bar(Download &d, long long written) {
    if (!d.bar.is_none() && written > d.bar_shown) {
        d.bar.attr("update")(written - d.bar_shown);
        d.bar_shown = written;
    }
}

void close_bar(Download &d) {
    d.body_begun = false;
    if (!d.bar.is_none()) {
        py::object bar = std::exchange(d.bar, py::none());
        bar.attr("close")();
    }
}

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
        if (!zrt::is_ordinary(err)) {
            throw; // cancellation and interrupts are not the callback's failures
        }
    }
    co_return py::none();
}

namespace {

void print_line() { zrt::lookup("builtins", "print")(); }

zrt::Coro download_file_from_url(py::object url, py::object destination, py::object remote,
                                 py::object retry, py::object known_file_size,
                                 py::object with_progress_bar, py::object resume,
                                 py::object pbar, py::object md5) {
    Download d;
    if (!md5.is_none()) {
        std::optional<std::string> digest;
        if (py::isinstance<py::str>(md5)) {
            digest = md5_text(py::str(md5).cast<std::string>());
        }
        if (!digest) {
            zrt::raise_new(py::handle(PyExc_ValueError),
                           py::str("md5 must be 32 hexadecimal digits, not {!r}").attr("format")(md5));
        }
        d.md5 = *digest;
    }
    d.url = url;
    d.destination = destination;
    d.remote = remote;
    d.known_file_size = known_file_size;
    d.pbar = pbar;
    d.retry = truthy(retry);
    d.with_progress_bar = truthy(with_progress_bar);
    d.resume = truthy(resume);
    // The failure of the last attempt: what escapes the loop otherwise (a
    // cancelled wait) goes on as it is.
    py::object attempt_failure;
    auto attempt = [&d, &attempt_failure]() -> zrt::Coro {
        for (;;) {
            py::object failure;
            py::object result;
            try {
                // A file that a sliced download left with holes is started
                // over: its size is not the bytes it holds.
                bool resumed = d.resume && !d.force_fresh &&
                               truthy(zrt::global("info").attr("file_exists")(d.destination)) &&
                               !is_marked_unfinished(zrt::fsencode(d.destination));
                d.force_fresh = false;
                long long stored = 0;
                if (resumed) {
                    stored = zrt::global("info").attr("get_file_size")(d.destination).cast<long long>();
                }
                if (d.with_progress_bar) {
                    print_line();
                }
                result = co_await transfer_attempt(d, resumed, stored);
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
                attempt_failure = failure;
                zrt::raise(failure);
            }
            if (result.cast<int>() != StartAgain) {
                co_return py::none();
            }
        }
    };
    // Without `retry` every failure is the last one. Bytes that are not the
    // expected ones go back to the caller, who knows what they mean.
    auto judge = [&d](py::handle failure) {
        return zrt::failure_kind(failure,
                                 !d.retry ||
                                     PyErr_GivenExceptionMatches(failure.ptr(),
                                                                 zrt::global("DownloadRefused").ptr()) ||
                                     PyErr_GivenExceptionMatches(failure.ptr(),
                                                                 zrt::global(mismatch_class).ptr()));
    };
    auto before_wait = [&d](py::handle, long long) {
        if (d.with_progress_bar) {
            print_line();
        }
    };
    zrt::RetryPolicy policy{py::float_(retry_interval), 0,
                            [] { return zrt::global("asyncio").attr("sleep"); }};

    py::object escaping; // what ends the call
    try {
        py::object retrying = zrt::retry_async(policy, attempt, judge, before_wait).to_python();
        co_await retrying;
    } catch (py::error_already_set &err) {
        escaping = zrt::exception_of(err);
    }
    if (escaping && escaping.is(attempt_failure)) {
        if (PyErr_GivenExceptionMatches(escaping.ptr(), PyExc_KeyboardInterrupt)) {
            if (d.with_progress_bar) {
                print_line();
            }
            py::object cancelled = py::reinterpret_borrow<py::object>(PyExc_Exception)("download cancelled");
            PyException_SetContext(cancelled.ptr(), escaping.inc_ref().ptr());
            escaping = cancelled;
        } else if (zrt::is_ordinary(escaping)) {
            if (d.with_progress_bar) {
                print_line();
            }
            bool mismatch = PyErr_GivenExceptionMatches(escaping.ptr(), zrt::global(mismatch_class).ptr());
            if (!d.retry && !mismatch) {
                py::object wrapped = zrt::global("HttpConnectionException")(connection_error_message);
                PyException_SetContext(wrapped.ptr(), escaping.inc_ref().ptr());
                escaping = wrapped;
            }
        }
        // cancellation or exit: not a failed attempt
    }
    if (escaping) {
        zrt::raise(escaping);
    }
    if (d.with_progress_bar) {
        print_line();
    } else if (!d.pbar.is_none()) {
        d.pbar.attr("update")(1);
    }
    co_return py::none();
}

} // namespace

const char *const download_doc = R"(Download `url` into `destination` on the running event loop.

Awaiting the call returns None once the file is complete on disk. With
`resume`, an existing file is continued with a range request; the reply must
continue exactly the stored bytes, otherwise the file is started over. With
`retry`, a failed attempt is followed by another after 5 seconds, without
limit, unless the failure is one no attempt can change (a client error
answer other than 408 and 429, a URL of another protocol than HTTP(S), a
destination name the file system refuses): that raises DownloadRefused.
Without `retry`, the call raises HttpConnectionException. An attempt fails
when connecting, or the wait for the next byte of the reply, takes longer than
the module's DOWNLOAD_TIMEOUT (30 seconds). Ctrl-C raises
Exception("download cancelled").

With `md5` (32 hexadecimal digits), the complete file must have that MD5
digest, or the call raises DigestMismatch, retry or not, and leaves the file
as written. The body is hashed as it is written; only a file continued from
stored bytes is read again.

A lone download of a large file (SLICED_DOWNLOAD_SIZE bytes or more, 64 MiB)
from a server that takes byte ranges and names the file's version (a strong
ETag or Last-Modified) is shared by DOWNLOAD_SLICES connections, each
writing its own part of the file, unless `md5` is given or the first
connection, at the body's pace, would have nearly all of it before a new
connection's first byte came (a link of long round trips). Until every part is
in, the file carries the extended attribute "user.zimra.unfinished", and a
resume starts it over; a failed attempt cuts the file back to the bytes that
came in order from its start first. Where the file system keeps no such
attribute, or a part fails, the download takes one connection.

A resumed download trusts the stored bytes: it compares sizes only, so a
stored file of the full size but with other content (an older version of the
file) is taken as complete and is not detected, unless `md5` is given.)";

void register_downloads(py::module_ &m) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    zrt::PyClass(m, "DownloadRefused", py::make_tuple(m.attr("HttpConnectionException")),
                 "A download that no later attempt can bring: the server refused the file, its "
                 "URL is not HTTP(S), or the file system refuses the destination's name.");
    zrt::PyClass(m, mismatch_class, py::make_tuple(m.attr("HttpConnectionException")),
                 "A downloaded file whose MD5 digest is not the one the caller expected.");
    // Seconds a download waits to connect, and for the next byte of a reply.
    m.attr("DOWNLOAD_TIMEOUT") = 30.0;
    // Downloads of one loop that move their bytes on the loop itself; those
    // beyond go to the transfer thread. One at a time, no hand-off between
    // threads stands between the reply and the caller; with many at once, a
    // second core moves the bytes while the loop runs the callers' code.
    m.attr("LOOP_TRANSFERS") = 2;
    // Whether a download that may be large (the caller says so, or it follows
    // no small download on its loop) moves its bytes on a transfer thread
    // rather than on the loop.
    m.attr("LARGE_ON_TRANSFER_THREADS") = true;
    // A lone download of at least this many bytes goes over DOWNLOAD_SLICES
    // connections at once when its server allows: one connection's chain
    // (above all its TLS) moves less than a fast link carries.
    m.attr("SLICED_DOWNLOAD_SIZE") = 64LL * 1024 * 1024;
    m.attr("DOWNLOAD_SLICES") = 4;
    m.def("transfers_at_once", [] { return transfer_thread_places(); },
          "How many downloads the process moves at once when many are under way (a dataset's pull): "
          "its requests in flight. Downloads beyond wait their turn, holding no connection or file.");
    m.def("download_file_from_url", &download_file_from_url, download_doc, py::arg("url"),
          py::arg("destination"), py::arg("remote") = py::none(), py::arg("retry") = false,
          py::arg("known_file_size") = py::none(), py::arg("with_progress_bar") = true,
          py::arg("resume") = true, py::arg("pbar") = py::none(), py::arg("md5") = py::none());
}

} // namespace zimra_http
