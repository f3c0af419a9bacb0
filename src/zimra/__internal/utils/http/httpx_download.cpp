// One download attempt through httpx's AsyncClient, writing with aiofiles:
// for URLs the native engine leaves alone (proxies, credentials in the URL,
// encoded bodies, hosts without it).
#include "download.hpp"

using namespace pybind11::literals;

namespace zimra_http {

// Sends one streaming GET and lets judge() decide from the status and headers whether the body is
// written, the file is started over or the attempt fails. A written body goes to disk chunk by
// chunk, with the bar and the remote status kept up to date. A Python error raised after the
// response arrives is held until file and response are closed, then raised again. The result is
// Complete, once completion_test() has returned, or StartAgain.
zrt::Coro httpx_attempt(Download &d, bool resumed, long long stored) {
    // Made on first use and left in the download, so a later attempt with the same `d` reuses it.
    // httpx does not follow redirects unless asked.
    if (d.client.is_none()) {
        d.client = zrt::global("httpx").attr("AsyncClient")("follow_redirects"_a = true);
    }
    py::dict headers;
    // Offsets count from zero: with 500 bytes stored, "bytes=500-" asks for the first missing byte
    // onwards.
    if (resumed) {
        headers["Range"] = "bytes=" + std::to_string(stored) + "-";
    }
    py::object request = d.client.attr("build_request")("GET", d.url, "headers"_a = headers,
                                                        "timeout"_a = request_timeout);
    // With stream=True this returns once the headers are in, so the body can be judged before it
    // is read; the response must then be closed explicitly.
    py::object response = co_await d.client.attr("send")(request, "stream"_a = true);

    py::object failure;
    py::object file = py::none();
    int outcome = Complete;
    long long required = 0;
    try {
        ResponseHead head;
        head.status = response.attr("status_code").cast<int>();
        for (py::handle item : response.attr("headers").attr("items")()) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            head.headers.emplace_back(lower(py::str(pair[0]).cast<std::string>()),
                                      py::str(pair[1]).cast<std::string>());
        }
        Verdict v;
        try {
            v = judge(plan_of(d, resumed, stored), head);
        } catch (const std::runtime_error &e) {
            fail(e.what());
        }
        required = v.required;
        if (v.kind == Verdict::Fail) {
            fail(v.reason);
        } else if (v.kind == Verdict::Restart) {
            start_file_over(d);
            d.force_fresh = true;
            outcome = StartAgain;
        } else if (v.kind == Verdict::Write) {
            py::object clock = zrt::global("time").attr("time");
            begin_body(d, v.required, v.stored);
            double last_record_time = clock().cast<double>();
            // Counts from the bytes already stored, so the bar and the records show the file's
            // size, while the rate covers only bytes received here.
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
                    // StopAsyncIteration is the normal end of the body; any other error goes to
                    // the outer handler.
                    if (!zrt::error_is(err, PyExc_StopAsyncIteration)) {
                        throw;
                    }
                    break;
                }
                auto size = static_cast<long long>(py::len(chunk));
                if (size == 0) {
                    continue;
                }
                advance_bar(d, downloaded + size);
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
        // C++ allows no co_await inside a handler, so the exception is kept and the closing
        // happens below.
        failure = zrt::exception_of(err);
    }
    // A coroutine being closed may not await.
    bool closing = failure && PyErr_GivenExceptionMatches(failure.ptr(), PyExc_GeneratorExit);
    if (!file.is_none() && !closing) {
        co_await file.attr("close")();
    }
    if (!closing) {
        co_await response.attr("aclose")();
    }
    if (failure) {
        zrt::restore_error(failure);
        throw py::error_already_set();
    }
    // Runs after the file is closed; StartAgain skips it because no body was written.
    if (outcome == Complete) {
        completion_test(d, required);
    }
    co_return py::int_(outcome);
}

} // namespace zimra_http
