// Resumable file downloads with progress, on the caller's event loop. The
// attempt loop lives here; attempt.cpp runs one attempt on libcurl through
// the loop's driver (engine.hpp).
#include "downloads.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "digest.hpp"
#include "download.hpp"
#include "drive.hpp"
#include "engine.hpp"
#include "slices.hpp"

#include <zimra_runtime/coro.hpp>
#include <zimra_runtime/errors.hpp>
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/pyclass.hpp>
#include <zimra_runtime/python.hpp>
#include <zimra_runtime/retry.hpp>

using namespace pybind11::literals;

namespace zimra_http {

void fail(const std::string &reason, bool permanent) {
    if (permanent) {
        zrt::raise_new(zrt::global("DownloadRefused"), reason);
    }
    zrt::raise_new(PyExc_ConnectionError, reason);
}

AttemptPlan plan_of(const Download &d, std::optional<long long> stored) {
    AttemptPlan plan;
    plan.path = zrt::fsencode(d.destination);
    plan.resumed = stored.has_value();
    plan.stored = stored.value_or(0);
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

void print_line() { zrt::lookup("builtins", "print")(); }

std::optional<long long> stored_bytes(Download &d) {
    // A file that a sliced download left with holes is started over: its
    // size is not the bytes it holds.
    bool resumed = d.resume && !d.force_fresh && truthy(zrt::global("info").attr("file_exists")(d.destination)) &&
                   !is_marked_unfinished(zrt::fsencode(d.destination));
    d.force_fresh = false;
    if (!resumed) {
        return std::nullopt;
    }
    return zrt::global("info").attr("get_file_size")(d.destination).cast<long long>();
}

namespace {

bool is_mismatch(py::handle failure) {
    return PyErr_GivenExceptionMatches(failure.ptr(), zrt::global(mismatch_class).ptr()) != 0;
}

// A file whose digest is not the expected one goes before it is fetched
// again: no wrong bytes stay while the call waits.
void remove_mismatched(const Download &d) {
    std::string path = zrt::fsencode(d.destination);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        int error_number = errno;
        zrt::raise(zrt::lookup("builtins", "OSError")(error_number, std::strerror(error_number), d.destination));
    }
}

// The call's arguments, checked.
Download download_of(py::object url, py::object destination, py::object remote, py::object retry,
                     py::object known_file_size, py::object with_progress_bar, py::object resume, py::object pbar,
                     py::object md5, py::object md5_tries) {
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
    if (!py::isinstance<py::int_>(md5_tries) || py::isinstance<py::bool_>(md5_tries) ||
        md5_tries.cast<long long>() < 1) {
        zrt::raise_new(py::handle(PyExc_ValueError),
                       py::str("md5_tries must be a whole number of at least 1, not {!r}").attr("format")(md5_tries));
    }
    d.md5_tries = md5_tries.cast<long long>();
    d.url = url;
    d.destination = destination;
    d.remote = remote;
    d.known_file_size = known_file_size;
    d.pbar = pbar;
    d.retry = truthy(retry);
    d.with_progress_bar = truthy(with_progress_bar);
    d.resume = truthy(resume);
    return d;
}

// One loop for every attempt of the call, whatever sends it round again: a
// restart (the reply asks for the file afresh, or a slice failed) goes again
// at once; a file whose digest is not `md5` is removed and fetched again
// while md5_tries last; any other failure is tried again only with `retry`,
// unless no attempt can change it (DownloadRefused). Bytes that are not the
// expected ones, once the tries are spent, go back to the caller, who knows
// what they mean. Returns the loop's coroutine object.
py::object attempts_of(Download &d) {
    auto judge = [&d, mismatches = 0LL](py::handle failure) mutable {
        if (is_mismatch(failure)) {
            return zrt::failure_kind(failure, ++mismatches >= d.md5_tries);
        }
        return zrt::failure_kind(failure, !d.retry || PyErr_GivenExceptionMatches(
                                                          failure.ptr(), zrt::global("DownloadRefused").ptr()));
    };
    auto before_wait = [&d](py::handle failure, long long) {
        if (is_mismatch(failure)) {
            remove_mismatched(d);
        }
        if (d.with_progress_bar) {
            print_line();
        }
    };
    zrt::RetryPolicy policy{py::float_(retry_interval), 0, [] { return zrt::global("asyncio").attr("sleep"); },
                            [](py::handle outcome) { return outcome.cast<int>() == StartAgain; }};
    return zrt::retry_async(policy, [&d] { return transfer_attempt(d); }, judge, before_wait).to_python();
}

zrt::Coro download_file_from_url(py::object url, py::object destination, py::object remote,
                                 py::object retry, py::object known_file_size,
                                 py::object with_progress_bar, py::object resume,
                                 py::object pbar, py::object md5, py::object md5_tries) {
    Download d = download_of(url, destination, remote, retry, known_file_size, with_progress_bar, resume, pbar, md5,
                             md5_tries);
    py::object escaping; // what ends the call
    try {
        py::object attempts = attempts_of(d);
        co_await attempts;
    } catch (py::error_already_set &err) {
        escaping = zrt::exception_of(err);
    }
    if (escaping && escaping.is(d.failure)) {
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
stored bytes is read again. With `md5_tries` (1), a file of another digest is
removed and fetched again, 5 seconds later, until that many fetches in all
have brought another digest.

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
          py::arg("resume") = true, py::arg("pbar") = py::none(), py::arg("md5") = py::none(),
          py::arg("md5_tries") = 1);
}

} // namespace zimra_http
