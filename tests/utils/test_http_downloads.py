import asyncio
import base64
import gzip
import hashlib
import os
import pathlib
import socket
import subprocess
import sys
import threading
import time
import types

import pytest
import requests

from fakes.files import Cut, Drop, Error, FileServer, Hang, Raw, Redirect, Reply, Stall, Trickle
from fakes.platform import self_signed_server_context
from fakes.processes import run_python
from zimra.__internal.utils import http

CONNECTION_ERROR = "connection error. Please check your internet connection and try again"
PAYLOAD = os.urandom(6 * 1024 * 1024 + 123)
HALF = len(PAYLOAD) // 2


def run(coro):
    return asyncio.run(coro)


@pytest.fixture
def server():
    with FileServer() as running:
        running.add("/data.bin", PAYLOAD)
        yield running


@pytest.fixture(params=["new-connection", "kept-alive", "new-connection-thread", "kept-alive-thread"])
def engine(request, tmp_path, monkeypatch):
    """Every download behaviour holds whether the transfer opens a connection
    of its own or reuses one that an earlier download left open, and whether
    its bytes move on the loop (a download alone) or on the transfer thread
    (one of many at once)."""
    if request.param.endswith("-thread"):
        monkeypatch.setattr(http, "LOOP_TRANSFERS", 0)
    else:
        monkeypatch.setattr(http, "LARGE_ON_TRANSFER_THREADS", False)
    if request.param.startswith("kept-alive") and "server" in request.fixturenames:
        server = request.getfixturevalue("server")
        server.add("/warm-up", b"x")
        run(http.download_file_from_url(server.url("/warm-up"), str(tmp_path / "warm-up"), with_progress_bar=False))
        assert server.connections == 1
        server.requests.clear()
    return request.param


@pytest.fixture
def pauses(monkeypatch):
    """The pauses between attempts, recorded instead of slept."""
    taken = []
    real_sleep = asyncio.sleep

    async def sleep(seconds, result=None):
        taken.append(seconds)
        await real_sleep(0)
        return result

    monkeypatch.setattr(http, "asyncio", types.SimpleNamespace(sleep=sleep, get_running_loop=asyncio.get_running_loop))
    return taken


@pytest.fixture
def destination(tmp_path):
    return str(tmp_path / "data.bin")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def ranges(server, path="/data.bin"):
    return [request.headers.get("range") for request in server.requests_for(path)]


class Bar:
    def __init__(self):
        self.updates = []

    def update(self, count):
        self.updates.append(count)


@pytest.mark.parametrize("chunked", [False, True], ids=["content-length", "chunked"])
def test_download_writes_the_file_between_two_empty_lines(engine, server, destination, capsys, chunked):
    server.chunked = chunked
    write(destination, b"an older file that is replaced")

    assert run(http.download_file_from_url(server.url("/data.bin"), destination, resume=False)) is None

    assert read(destination) == PAYLOAD
    out = capsys.readouterr().out
    assert out.startswith("\n") and out.endswith("\n") and out.count("\n") >= 2
    assert ranges(server) == [None]


def test_resume_after_the_server_cuts_the_body_halfway(engine, server, destination, pauses):
    server.script("/data.bin", Cut(HALF))

    run(http.download_file_from_url(server.url("/data.bin"), destination, retry=True, with_progress_bar=False))

    assert read(destination) == PAYLOAD
    assert ranges(server) == [None, f"bytes={HALF}-"]
    assert pauses == [5]
    # Download URLs may point at third-party storage: no credentials go there.
    assert all("authorization" not in request.headers for request in server.requests)


@pytest.mark.parametrize(
    "stored, ignore_range, steps, expected_ranges",
    [
        pytest.param(PAYLOAD[:1000], False, [], ["bytes=1000-"], id="partial-file-continued"),
        pytest.param(PAYLOAD[:1000], True, [], ["bytes=1000-"], id="server-ignoring-range-restarts-from-zero"),
        pytest.param(PAYLOAD, False, [], [f"bytes={len(PAYLOAD)}-"], id="complete-file-refused-range-is-done"),
        pytest.param(PAYLOAD[:1000], False, [Error(416, b"")], ["bytes=1000-", None], id="refused-range-of-unknown-size-starts-over"),
    ],
)
def test_stored_file_is_resumed_only_where_the_server_continues_it(
    engine, server, destination, stored, ignore_range, steps, expected_ranges
):
    server.ignore_range = ignore_range
    server.script("/data.bin", *steps)
    write(destination, stored)

    run(http.download_file_from_url(server.url("/data.bin"), destination, with_progress_bar=False))

    assert read(destination) == PAYLOAD
    assert ranges(server) == expected_ranges


@pytest.mark.parametrize(
    "resume, stored, retry, expected_pauses",
    [
        pytest.param(False, b"the previous file", False, None, id="fresh-attempt"),
        pytest.param(True, PAYLOAD[:1000], False, None, id="resumed-attempt"),
        pytest.param(False, b"the previous file", True, [5], id="fresh-attempt-retried"),
    ],
)
def test_an_error_page_is_never_saved_as_the_file(engine, server, destination, pauses, resume, stored, retry, expected_pauses):
    write(destination, stored)
    server.script("/data.bin", Error(500, b"<html>internal error</html>"))
    call = http.download_file_from_url(server.url("/data.bin"), destination, resume=resume, retry=retry, with_progress_bar=False)

    if not retry:
        with pytest.raises(http.HttpConnectionException, match=f"^{CONNECTION_ERROR}$"):
            run(call)
        assert read(destination) == stored
    else:
        run(call)
        assert read(destination) == PAYLOAD
        assert pauses == expected_pauses


@pytest.mark.parametrize("status", [301, 302, 307])
@pytest.mark.parametrize("absolute", [False, True], ids=["relative", "absolute"])
def test_redirects_are_followed(engine, server, destination, status, absolute):
    target = server.url("/data.bin") if absolute else "/data.bin"
    server.script("/moved.bin", Redirect(target, status))

    run(http.download_file_from_url(server.url("/moved.bin"), destination, with_progress_bar=False))

    assert read(destination) == PAYLOAD
    assert [request.path for request in server.requests] == ["/moved.bin", "/data.bin"]
    assert all("authorization" not in request.headers for request in server.requests)


@pytest.mark.parametrize(
    "known_file_size, completes",
    [(len(PAYLOAD) + 1, False), (len(PAYLOAD) - 1, True), (None, True)],
)
def test_completion_is_judged_by_the_size_on_disk(engine, server, destination, known_file_size, completes):
    call = http.download_file_from_url(
        server.url("/data.bin"), destination, known_file_size=known_file_size, with_progress_bar=False
    )
    if completes:
        run(call)
    else:
        with pytest.raises(http.HttpConnectionException, match=f"^{CONNECTION_ERROR}$") as raised:
            run(call)
        assert raised.value.__context__ is not None
    assert read(destination) == PAYLOAD


TWENTY_KIB = os.urandom(20 * 1024)
OTHER_MD5 = hashlib.md5(b"other bytes").hexdigest()


@pytest.mark.parametrize(
    "path, stored, md5, matches",
    [
        # A large body is written (and hashed) by worker threads on the loop,
        # a small one by the thread that moves it.
        pytest.param("/data.bin", None, hashlib.md5(PAYLOAD).hexdigest().upper(), True, id="large-body"),
        pytest.param("/small.bin", None, hashlib.md5(TWENTY_KIB).hexdigest(), True, id="small-body"),
        pytest.param("/data.bin", None, OTHER_MD5, False, id="large-body-other-bytes"),
        pytest.param("/small.bin", None, OTHER_MD5, False, id="small-body-other-bytes"),
        pytest.param("/data.bin", PAYLOAD[:1000], hashlib.md5(PAYLOAD).hexdigest(), True, id="continued"),
        pytest.param("/data.bin", b"x" * 1000, hashlib.md5(PAYLOAD).hexdigest(), False, id="continued-wrong-start"),
        pytest.param("/data.bin", PAYLOAD, hashlib.md5(PAYLOAD).hexdigest(), True, id="complete-as-stored"),
        pytest.param("/data.bin", b"y" * len(PAYLOAD), hashlib.md5(PAYLOAD).hexdigest(), False,
                     id="stored-other-bytes-of-full-size"),
    ],
)
@pytest.mark.parametrize("retry", [False, True], ids=["once", "retry"])
@pytest.mark.parametrize(
    "chunked, pace",
    [
        pytest.param(False, None, id="whole"),
        # No length announced: a body is known to be large only once more
        # than the loop writes itself has come, gathered in small pieces.
        pytest.param(True, None, id="chunked"),
        pytest.param(True, (48 * 1024, 0.0005), id="chunked-paced"),
    ],
)
def test_a_file_with_another_md5_than_expected_raises_the_mismatch_and_is_not_retried(
        engine, server, destination, pauses, path, stored, md5, matches, retry, chunked, pace):
    server.add("/small.bin", TWENTY_KIB)
    server.chunked, server.pace = chunked, pace
    if stored is not None:
        write(destination, stored)
    expected = TWENTY_KIB if path == "/small.bin" else PAYLOAD
    call = http.download_file_from_url(server.url(path), destination, retry=retry, with_progress_bar=False,
                                       md5=md5)

    if matches:
        assert run(call) is None
        assert read(destination) == expected
    else:
        with pytest.raises(http.DigestMismatch, match=md5.lower()) as raised:
            run(call)
        assert isinstance(raised.value, http.HttpConnectionException)
        # What came is left for the caller to judge, and nothing is fetched again.
        assert len(read(destination)) == len(expected)
        assert len(server.requests_for(path)) == 1 and pauses == []


def raw_200(body):
    return Raw(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)


WRONG_BYTES = b"w" * len(TWENTY_KIB)

# answers before the file itself, md5_tries, retry -> the waits taken, or
# the failure that ends the call
MD5_TRIES = [
    pytest.param([raw_200(WRONG_BYTES)], 2, False, 1, id="right-at-the-second-fetch"),
    pytest.param([raw_200(WRONG_BYTES)] * 2, 3, True, 2, id="right-at-the-third-fetch"),
    pytest.param([raw_200(WRONG_BYTES)] * 2, 2, True, http.DigestMismatch, id="tries-spent"),
    pytest.param([raw_200(WRONG_BYTES), Error(503), raw_200(WRONG_BYTES)], 3, True, 3,
                 id="a-passing-failure-between"),
    pytest.param([raw_200(WRONG_BYTES), Error(503)], 3, False, http.HttpConnectionException,
                 id="a-failure-without-retry-between"),
]


@pytest.mark.parametrize("answers, tries, retry, outcome", MD5_TRIES)
def test_md5_tries_fetch_a_file_of_another_digest_again_in_the_one_retry_loop(
        server, destination, monkeypatch, answers, tries, retry, outcome):
    server.add("/small.bin", TWENTY_KIB)
    server.script("/small.bin", *answers)
    waits = []

    async def sleep(seconds, result=None):
        waits.append((seconds, os.path.exists(destination)))
        return result

    monkeypatch.setattr(http, "asyncio", types.SimpleNamespace(sleep=sleep, get_running_loop=asyncio.get_running_loop))
    call = http.download_file_from_url(server.url("/small.bin"), destination, retry=retry, with_progress_bar=False,
                                       md5=hashlib.md5(TWENTY_KIB).hexdigest(), md5_tries=tries)

    if isinstance(outcome, int):
        assert run(call) is None
        assert read(destination) == TWENTY_KIB
        assert len(server.requests_for("/small.bin")) == len(answers) + 1
        # No wrong bytes stay while the call waits to fetch the file again.
        assert waits == [(5, False)] * outcome
        return
    with pytest.raises(outcome) as raised:
        run(call)
    assert type(raised.value) is outcome
    assert len(server.requests_for("/small.bin")) == len(answers)
    assert waits == [(5, False)] * (len(answers) - 1)
    if outcome is http.DigestMismatch:
        assert read(destination) == WRONG_BYTES  # the last fetch's bytes, for the caller to judge


@pytest.mark.parametrize("tries", [0, -1, 1.5, "3", True, None])
def test_md5_tries_that_are_no_whole_number_of_at_least_one_are_refused_before_any_request(
        server, destination, tries):
    with pytest.raises(ValueError, match="md5_tries must be a whole number of at least 1"):
        run(http.download_file_from_url(server.url("/data.bin"), destination, md5=hashlib.md5(PAYLOAD).hexdigest(),
                                        md5_tries=tries))
    assert server.requests == [] and not os.path.exists(destination)


@pytest.mark.parametrize("md5", ["", "0" * 31, "g" * 32, 42, b"0" * 32])
def test_an_md5_that_is_no_digest_is_refused_before_any_request(server, destination, md5):
    with pytest.raises(ValueError, match="md5 must be 32 hexadecimal digits"):
        run(http.download_file_from_url(server.url("/data.bin"), destination, md5=md5))
    assert server.requests == [] and not os.path.exists(destination)


def test_unreachable_server_without_retry_raises_the_connection_error(engine, destination):
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    with pytest.raises(http.HttpConnectionException, match=f"^{CONNECTION_ERROR}$"):
        run(http.download_file_from_url(f"http://127.0.0.1:{port}/data.bin", destination, with_progress_bar=False))


def test_progress_records_come_at_most_once_a_second(engine, server, destination):
    server.pace = (512 * 1024, 0.25)  # 13 pieces over 3 seconds
    received = []

    async def send_download_progress(record, channel_name):
        received.append((time.monotonic(), channel_name, list(record.items())))

    remote = {"send_download_progress": send_download_progress, "channel_name": "channel-7"}
    start = time.monotonic()
    run(http.download_file_from_url(server.url("/data.bin"), destination, remote=remote, with_progress_bar=False))
    elapsed = time.monotonic() - start

    assert read(destination) == PAYLOAD
    assert 2 <= len(received) <= elapsed + 1
    previous = 0
    for (_, channel, items), gap in zip(received, [1.0] + [b[0] - a[0] for a, b in zip(received, received[1:])]):
        assert channel == "channel-7"
        assert [key for key, _ in items] == ["total_size", "downloaded", "bytes_per_second"]
        record = dict(items)
        assert all(type(value) is int for value in record.values())
        assert record["total_size"] == len(PAYLOAD)
        assert record["bytes_per_second"] == record["downloaded"] - previous
        assert gap >= 0.9
        previous = record["downloaded"]


def test_the_first_progress_record_is_timed_from_the_reply_headers(server, destination):
    server.add("/four.bin", FILE * 4)
    server.script("/four.bin", Trickle(1000, 0.6))  # 1,000 bytes at 0.6, 1.2, 1.8 and 2.4 s after the headers
    received = []

    async def send_download_progress(record, channel_name):
        received.append(dict(record))

    remote = {"send_download_progress": send_download_progress, "channel_name": "c"}
    run(http.download_file_from_url(server.url("/four.bin"), destination, remote=remote, with_progress_bar=False))

    assert read(destination) == FILE * 4
    assert received == [
        {"total_size": 4000, "downloaded": 2000, "bytes_per_second": 2000},
        {"total_size": 4000, "downloaded": 4000, "bytes_per_second": 2000},
    ]


@pytest.mark.parametrize("step", [Stall(after=100_000, seconds=10), Hang(seconds=10)], ids=["inside-the-body", "before-the-reply"])
def test_a_reply_that_stalls_fails_the_attempt_after_the_timeout(engine, server, destination, monkeypatch, step):
    monkeypatch.setattr(http, "DOWNLOAD_TIMEOUT", 0.5)
    server.script("/data.bin", step)

    async def main():
        call = asyncio.create_task(http.download_file_from_url(server.url("/data.bin"), destination, resume=False,
                                                               with_progress_bar=False))
        requested = time.monotonic()  # before the request: the reply may never start
        with pytest.raises(http.HttpConnectionException, match=f"^{CONNECTION_ERROR}$"):
            await call
        # The server's own clock for the last byte: the file may take that
        # byte later, once its write has come round.
        last_byte = server.stalled_at[0] if isinstance(step, Stall) else requested
        return time.monotonic() - last_byte

    waited = run(main())

    assert 0.45 <= waited <= 1.5
    if isinstance(step, Stall):
        assert os.path.getsize(destination) == 100_000


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="counts descriptors through /proc")
def test_failed_downloads_release_their_descriptors_without_the_garbage_collector(server):
    server.script("/data.bin", *[Error(500)] * 42)
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        refused = f"http://127.0.0.1:{probe.getsockname()[1]}/data.bin"
    done = run_python(
        """
import asyncio, gc, os
from zimra.__internal.utils import http
gc.disable()

def run_and_close(coro):
    loop = asyncio.new_event_loop()
    try:
        loop.run_until_complete(coro)
    finally:
        loop.close()

def failed(run, url):
    try:
        run(http.download_file_from_url(url, os.devnull + "-not-writable/x", with_progress_bar=False))
    except http.HttpConnectionException:
        return
    raise AssertionError("the download succeeded")

counts = []
for run in (asyncio.run, run_and_close):
    for url in os.environ["URLS"].split():
        failed(run, url)  # the first one may leave a connection in the pool
        before = len(os.listdir("/proc/self/fd"))
        for _ in range(20):
            failed(run, url)
        counts.append(len(os.listdir("/proc/self/fd")) - before)
print(counts)
""",
        URLS=f"{refused} {server.url('/data.bin')}",
    )
    assert done.stdout.strip() == "[0, 0, 0, 0]"


@pytest.mark.parametrize(
    "remote",
    [
        pytest.param({"channel_name": "c"}, id="no-callback"),
        pytest.param({"send_download_progress": lambda record, channel: 1 / 0, "channel_name": "c"}, id="callback-raises"),
    ],
)
def test_a_failing_progress_callback_never_stops_the_download(engine, server, destination, remote):
    server.pace = (len(PAYLOAD) // 3 + 1, 0.6)

    run(http.download_file_from_url(server.url("/data.bin"), destination, remote=remote, with_progress_bar=False))

    assert read(destination) == PAYLOAD


@pytest.mark.parametrize("with_progress_bar, expected_updates", [(False, [1]), (True, [])])
def test_the_callers_bar_advances_once_per_completed_file(engine, server, destination, pauses, capsys, with_progress_bar, expected_updates):
    server.script("/data.bin", Cut(HALF))
    bar = Bar()

    run(http.download_file_from_url(
        server.url("/data.bin"), destination, retry=True, with_progress_bar=with_progress_bar, resume=False, pbar=bar
    ))

    assert bar.updates == expected_updates
    assert read(destination) == PAYLOAD
    if not with_progress_bar:
        assert capsys.readouterr().out == ""


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs a named pipe")
@pytest.mark.not_under_sanitizer(
    "thread", reason="the pipe's reader is a shell, which crashes with ThreadSanitizer's runtime preloaded")
@pytest.mark.parametrize("taken_first", [2 * 1024 * 1024, 256 * 1024])
def test_a_disk_that_stops_taking_the_body_never_stops_the_loop(server, tmp_path, taken_first):
    """The destination is a pipe whose reader, another process, takes the
    first bytes (past the first megabyte, or well inside it) and then stops
    for a second: the download waits, the loop goes on."""
    destination = str(tmp_path / "pipe")
    received = str(tmp_path / "received")
    os.mkfifo(destination)
    reader = subprocess.Popen(["sh", "-c", f'exec < "$1"; head -c {taken_first} > "$2"; sleep 1; cat >> "$2"',
                               "reader", destination, received])

    async def main():
        gaps = []

        async def tick():
            last = time.monotonic()
            while True:
                await asyncio.sleep(0.005)
                now = time.monotonic()
                gaps.append(now - last)
                last = now

        ticker = asyncio.ensure_future(tick())
        # A pipe has no size on disk: the known size 0 lets completion pass.
        await http.download_file_from_url(server.url("/data.bin"), destination, with_progress_bar=False,
                                          resume=False, known_file_size=0)
        ticker.cancel()
        return gaps

    gaps = run(main())
    assert reader.wait(timeout=30) == 0

    assert read(received) == PAYLOAD
    assert sum(gaps) >= 1.0 and max(gaps) < 0.5


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_a_disk_that_refuses_the_body_fails_the_download(engine, server, tmp_path):
    """Every write of the body fails (a full disk): the attempt fails with
    the disk's reason instead of waiting for bytes that never reach it."""
    destination = tmp_path / "data.bin"
    destination.symlink_to("/dev/full")

    async def main():
        download = http.download_file_from_url(server.url("/data.bin"), str(destination), with_progress_bar=False,
                                               resume=False)
        return await asyncio.wait_for(download, 60)

    with pytest.raises(http.HttpConnectionException, match=f"^{CONNECTION_ERROR}$") as caught:
        run(main())
    assert "No space left on device" in str(caught.value.__context__)


@pytest.mark.parametrize("cancel_after", [256 * 1024, 9 * len(PAYLOAD) // 16])
def test_cancelling_the_task_propagates_and_stops_writing(engine, server, destination, cancel_after):
    server.pace = (128 * 1024, 0.03)  # the body trickles in for about 1.5 seconds

    async def main():
        task = asyncio.create_task(
            http.download_file_from_url(server.url("/data.bin"), destination, retry=True, with_progress_bar=False)
        )
        for _ in range(500):
            await asyncio.sleep(0.01)
            if os.path.exists(destination) and os.path.getsize(destination) >= cancel_after:
                break
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(main())
    size = os.path.getsize(destination)
    time.sleep(0.3)
    assert cancel_after <= os.path.getsize(destination) == size < len(PAYLOAD)
    assert len(server.requests) == 1


def test_keyboard_interrupt_cancels_the_download_even_with_retry(engine, server, destination, capsys, monkeypatch):
    def interrupted():
        raise KeyboardInterrupt

    monkeypatch.setattr(http, "system", types.SimpleNamespace(get_os_name=interrupted))

    with pytest.raises(Exception) as raised:
        run(http.download_file_from_url(server.url("/data.bin"), destination, retry=True))

    assert type(raised.value) is Exception and str(raised.value) == "download cancelled"
    assert capsys.readouterr().out == "\n\n"
    assert len(server.requests) == 1


@pytest.mark.parametrize("trusted", [True, False])
def test_https_downloads_check_the_certificate(engine, tmp_path, destination, monkeypatch, trusted):
    context = self_signed_server_context(str(tmp_path))
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)
    if trusted:
        monkeypatch.setenv("SSL_CERT_FILE", str(tmp_path / "cert.pem"))
    else:
        monkeypatch.delenv("SSL_CERT_FILE", raising=False)
    with FileServer(ssl_context=context) as tls_server:
        tls_server.add("/data.bin", PAYLOAD)
        call = http.download_file_from_url(tls_server.url("/data.bin"), destination, with_progress_bar=False)
        if trusted:
            run(call)
            assert read(destination) == PAYLOAD
        else:
            with pytest.raises(http.HttpConnectionException):
                run(call)
            assert not os.path.exists(destination)


@pytest.mark.parametrize("tls, reset", [(False, True), (True, True), (True, False)],
                         ids=["tcp-reset", "tls-then-tcp-reset", "tls-close-without-close-notify"])
def test_a_complete_answer_counts_even_when_the_connection_drops_right_after(tmp_path, monkeypatch, tls, reset):
    small = os.urandom(64 * 1024)
    context = self_signed_server_context(str(tmp_path)) if tls else None
    with FileServer(ssl_context=context) as server:
        server.add("/small.bin", small)
        server.add("/data.bin", PAYLOAD)
        server.script("/small.bin", *[Drop(reset=reset)] * 20)
        server.script("/data.bin", Drop(reset=reset))
        if tls:
            monkeypatch.setenv("SSL_CERT_FILE", str(tmp_path / "cert.pem"))
        for index in range(20):
            target = str(tmp_path / f"small-{index}.bin")
            run(http.download_file_from_url(server.url("/small.bin"), target, with_progress_bar=False))
            assert read(target) == small
        run(http.download_file_from_url(server.url("/data.bin"), str(tmp_path / "data.bin"), with_progress_bar=False))
    assert read(tmp_path / "data.bin") == PAYLOAD


def test_consecutive_downloads_from_one_host_share_a_connection(server, tmp_path):
    for index in range(5):
        run(http.download_file_from_url(server.url("/data.bin"), str(tmp_path / f"{index}.bin"), with_progress_bar=False))

    assert server.connections == 1


def raw_answer(status_line, headers, body):
    head = "".join(f"{name}: {value}\r\n" for name, value in headers)
    return Raw(f"{status_line}\r\n{head}\r\n".encode() + body)


def chunked(data, piece=1000):
    return b"".join(b"%x\r\n%s\r\n" % (len(data[i:i + piece]), data[i:i + piece]) for i in range(0, len(data), piece)) + b"0\r\n\r\n"


SMALL = os.urandom(11000)


@pytest.mark.parametrize(
    "answer, accepted",
    [
        pytest.param(raw_answer("HTTP/1.1 200 OK", [("Transfer-Encoding", "gzip, chunked")], chunked(gzip.compress(SMALL))),
                     True, id="gzip-and-chunked-is-decoded"),
        pytest.param(raw_answer("HTTP/1.1 200 OK", [("Content-Encoding", "gzip"), ("Content-Length", len(gzip.compress(SMALL, mtime=0)))],
                                gzip.compress(SMALL, mtime=0)), True, id="content-encoding-is-decoded"),
        pytest.param(raw_answer("HTTP/1.1 200 OK", [("Content-Length", len(SMALL)), ("Content-Length", len(SMALL))], SMALL),
                     True, id="repeated-equal-content-length"),
        pytest.param(raw_answer("HTTP/1.1 200 OK", [("Content-Length", 10), ("Content-Length", len(SMALL))], SMALL),
                     False, id="two-different-content-lengths"),
        pytest.param(raw_answer("HTTP/1.1 200 OK", [("Content-Length", f"{len(SMALL)}, 10")], SMALL),
                     False, id="content-length-list-that-disagrees"),
        pytest.param(raw_answer("HTTP/1.1 2000 OK", [("Content-Length", len(SMALL))], SMALL), False, id="four-digit-status"),
        pytest.param(raw_answer("HTTP/1.1 -200 OK", [("Content-Length", len(SMALL))], SMALL), False, id="negative-status"),
        pytest.param(raw_answer("HTTP/1.1 20 OK", [("Content-Length", len(SMALL))], SMALL), False, id="two-digit-status"),
        pytest.param(Raw(b"HTTP/1.1 200 OK\r\n"), False, id="status-line-then-close"),
        pytest.param(Raw(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n"), False, id="head-without-its-blank-line"),
        pytest.param(Raw(b"HTTP/1.1 200 OK\r\nContent-Len"), False, id="head-cut-inside-a-line"),
    ],
)
def test_malformed_framing_is_refused_and_encodings_are_undone(engine, server, destination, answer, accepted):
    write(destination, b"the previous file")
    server.add("/odd.bin", SMALL)
    server.script("/odd.bin", answer)
    call = http.download_file_from_url(server.url("/odd.bin"), destination, resume=False, with_progress_bar=False)

    if accepted:
        run(call)
        assert read(destination) == SMALL
    else:
        with pytest.raises(http.HttpConnectionException, match=f"^{CONNECTION_ERROR}$"):
            run(call)
        assert read(destination) == b"the previous file"


FILE = os.urandom(1000)


def partial(content_range, body, length=None):
    headers = [("Content-Range", content_range)] if content_range else []
    return raw_answer("HTTP/1.1 206 Partial Content", headers + [("Content-Length", len(body) if length is None else length)], body)


@pytest.mark.parametrize(
    "stored, answer, completes, file_after, expected_ranges",
    [
        pytest.param(FILE[:400], partial("bytes 400-999/1000", FILE[400:]), True, FILE, ["bytes=400-"], id="range-continues-the-file"),
        pytest.param(FILE[:400], partial("bytes 400-999/*", FILE[400:]), True, FILE, ["bytes=400-"], id="range-of-unknown-total"),
        pytest.param(FILE[:400], partial("bytes 400-599/1000", FILE[400:600]), False, FILE[:400], ["bytes=400-"],
                     id="range-stops-short-of-the-end"),
        pytest.param(FILE[:400], partial("bytes 400-999/1000", FILE[400:500], length=100), False, FILE[:400], ["bytes=400-"],
                     id="length-disagrees-with-range"),
        # Written bytes stay, as after any cut: the next attempt continues them.
        pytest.param(FILE[:400], Raw(b"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 400-999/1000\r\n"
                                     b"Transfer-Encoding: chunked\r\n\r\n" + chunked(FILE[400:500])),
                     False, FILE[:500], ["bytes=400-"], id="body-shorter-than-range"),
        pytest.param(FILE[:400], partial("bytes 300-999/1000", FILE[300:]), True, FILE, ["bytes=400-", None],
                     id="range-elsewhere-starts-over"),
        pytest.param(FILE[:400], partial(None, FILE[400:]), True, FILE, ["bytes=400-", None], id="no-content-range-starts-over"),
        pytest.param(FILE[:400], raw_answer("HTTP/1.1 206 Partial Content", [("Content-Range", "bytes 400-999/1000"),
                                                                       ("Content-Encoding", "gzip")], gzip.compress(FILE[400:])),
                     True, FILE, ["bytes=400-", None], id="encoded-range-starts-over"),
        pytest.param(FILE + b"stale tail", None, True, FILE, ["bytes=1010-", None], id="stored-longer-than-remote-starts-over"),
        pytest.param(FILE, None, True, FILE, ["bytes=1000-"], id="stored-exactly-remote-size-is-complete"),
        # A reply whose head never ends is no reply: nothing on disk changes.
        pytest.param(FILE[:400], Raw(b"HTTP/1.1 200 OK\r\n"), False, FILE[:400], ["bytes=400-"], id="status-line-then-close"),
        pytest.param(FILE[:400], Raw(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n"), False, FILE[:400], ["bytes=400-"],
                     id="head-without-its-blank-line"),
    ],
)
def test_a_partial_answer_is_written_only_when_it_continues_the_stored_bytes_to_the_end(engine, 
    server, destination, stored, answer, completes, file_after, expected_ranges
):
    server.add("/file.bin", FILE)
    if answer is not None:
        server.script("/file.bin", answer)
    write(destination, stored)
    call = http.download_file_from_url(server.url("/file.bin"), destination, with_progress_bar=False)

    if completes:
        run(call)
    else:
        with pytest.raises(http.HttpConnectionException, match=f"^{CONNECTION_ERROR}$"):
            run(call)
    assert read(destination) == file_after
    assert ranges(server, "/file.bin") == expected_ranges


def test_a_stored_file_that_must_start_over_is_emptied_only_by_an_accepted_reply(engine, server, destination):
    stored = FILE + b"stale tail"
    server.add("/file.bin", FILE)
    server.script("/file.bin", raw_answer("HTTP/1.1 416 Range Not Satisfiable", [("Content-Range", "bytes */1000")], b""),
                  Error(500))
    write(destination, stored)

    with pytest.raises(http.HttpConnectionException, match=f"^{CONNECTION_ERROR}$"):
        run(http.download_file_from_url(server.url("/file.bin"), destination, with_progress_bar=False))

    assert read(destination) == stored
    assert ranges(server, "/file.bin") == ["bytes=1010-", None]


def test_a_fresh_request_refuses_a_partial_answer(server, destination):
    write(destination, b"the previous file")
    server.add("/file.bin", FILE)
    server.script("/file.bin", partial("bytes 300-999/1000", FILE[300:]))

    with pytest.raises(http.HttpConnectionException, match=f"^{CONNECTION_ERROR}$"):
        run(http.download_file_from_url(server.url("/file.bin"), destination, resume=False, with_progress_bar=False))

    assert read(destination) == b"the previous file"


@pytest.mark.parametrize("kind", [str, bytes, pathlib.Path])
def test_the_destination_may_be_text_bytes_or_a_path(server, destination, kind):
    write(destination, PAYLOAD[:1000])
    target = os.fsencode(destination) if kind is bytes else kind(destination)

    run(http.download_file_from_url(server.url("/data.bin"), target, with_progress_bar=False))

    assert read(destination) == PAYLOAD
    assert ranges(server) == ["bytes=1000-"]
    assert sorted(os.listdir(os.path.dirname(destination))) == ["data.bin"]


def test_credentials_in_the_url_are_sent_to_that_server_only(server, destination):
    other = FileServer().start()
    try:
        server.script("/moved.bin", Redirect(other.url("/data.bin")))
        other.add("/data.bin", PAYLOAD)
        url = server.url("/moved.bin").replace("http://", "http://user:s%40cret@")

        run(http.download_file_from_url(url, destination, with_progress_bar=False))
    finally:
        other.stop()

    assert read(destination) == PAYLOAD
    assert server.requests[0].headers["authorization"] == "Basic " + base64.b64encode(b"user:s@cret").decode()
    assert "authorization" not in other.requests[0].headers


def test_downloads_go_through_the_proxy_named_in_the_environment(server, destination, monkeypatch):
    for name in ("no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY", "HTTP_PROXY"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("http_proxy", server.base_url)

    run(http.download_file_from_url("http://files.example.invalid/data.bin", destination, with_progress_bar=False))

    assert read(destination) == PAYLOAD
    assert server.requests[0].headers["host"] == "files.example.invalid"


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="counts descriptors through /proc")
def test_a_forked_child_downloads_on_transfer_threads_of_its_own(server, tmp_path):
    done = run_python(
        """
import asyncio, hashlib, os, sys
from zimra.__internal.utils import http
http.LOOP_TRANSFERS = 0
url, folder, md5 = os.environ["URL"], os.environ["FOLDER"], os.environ["MD5"]

async def many(prefix):
    await asyncio.gather(*(http.download_file_from_url(url, os.path.join(folder, f"{prefix}{i}.bin"),
                                                       with_progress_bar=False, md5=md5) for i in range(8)))

asyncio.run(many("parent"))
child = os.fork()
if child == 0:
    try:
        asyncio.run(asyncio.wait_for(many("child"), 30))
        os._exit(0)
    except BaseException:
        os._exit(1)
_, status = os.waitpid(child, 0)
print(os.waitstatus_to_exitcode(status))
""",
        URL=server.url("/data.bin"), FOLDER=str(tmp_path), MD5=hashlib.md5(PAYLOAD).hexdigest(),
    )
    assert done.stdout.split() == ["0"]
    assert sorted(os.listdir(tmp_path)) == sorted([f"parent{i}.bin" for i in range(8)] + [f"child{i}.bin" for i in range(8)])
    assert all(read(tmp_path / name) == PAYLOAD for name in os.listdir(tmp_path))


def test_a_forked_child_that_exits_leaves_its_parent_s_kept_connection_open(tmp_path):
    """The parent's loop left its connections for the thread's next loop; a
    child forked then has them in memory but does not own them. Its exit
    must not close them: over TLS, closing says goodbye to the server on the
    parent's socket, and the parent's next download needs a new connection."""
    context = self_signed_server_context(str(tmp_path))
    with FileServer(ssl_context=context) as tls_server:
        tls_server.add("/small.bin", b"s" * 1000)
        run_python(
            """
import asyncio, ctypes, os
from zimra.__internal.utils import http
http.LARGE_ON_TRANSFER_THREADS = False  # the bytes move on the loop, whose thread keeps its connections

def download(name):
    asyncio.run(http.download_file_from_url(os.environ["URL"], os.path.join(os.environ["FOLDER"], name),
                                            with_progress_bar=False))

download("parent-first")
child = os.fork()
if child == 0:
    ctypes.CDLL(None).exit(0)  # an exit of C's own: this thread's objects are destroyed
os.waitpid(child, 0)
download("parent-again")
""",
            URL=tls_server.url("/small.bin"), FOLDER=str(tmp_path), SSL_CERT_FILE=str(tmp_path / "cert.pem"),
            SSL_CERT_DIR=None,
        )
        assert tls_server.connections == 1
    assert read(tmp_path / "parent-again") == b"s" * 1000


def test_five_hundred_downloads_in_flight_stay_well_under_the_descriptor_limit(tmp_path):
    body = os.urandom(40 * 1024)
    with FileServer(record=False) as server:
        server.add("/file.bin", body)
        server.pace = (8 * 1024, 0.02)  # each body takes about 0.1 s
        done = run_python(
            """
import asyncio, os, resource, threading, time
resource.setrlimit(resource.RLIMIT_NOFILE, (1024, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
from zimra.__internal.utils import http

folder, url = os.environ["FOLDER"], os.environ["URL"]
peak, running = [0], [True]

def sample():
    while running[0]:
        peak[0] = max(peak[0], len(os.listdir("/proc/self/fd")))
        time.sleep(0.002)

async def main():
    await asyncio.gather(*(http.download_file_from_url(url, os.path.join(folder, f"{i}.bin"), with_progress_bar=False)
                           for i in range(500)))

sampler = threading.Thread(target=sample)
sampler.start()
asyncio.run(main())
running[0] = False
sampler.join()
print(peak[0])
""",
            FOLDER=str(tmp_path), URL=server.url("/file.bin"),
        )
    assert int(done.stdout) < 1024 // 2
    assert len(os.listdir(tmp_path)) == 500
    assert all(read(tmp_path / name) == body for name in os.listdir(tmp_path))


@pytest.mark.parametrize("descriptors", [96, 1024])
def test_a_crowd_of_downloads_keeps_as_many_requests_in_flight_as_the_engine_says(tmp_path, descriptors):
    """transfers_at_once() is what a crowd really gets: every place filled, none beyond (benchmarks set their
    latency floor by it)."""
    body = os.urandom(16 * 1024)
    with FileServer(record=False) as server:
        server.add("/file.bin", body)
        server.pace = (4 * 1024, 0.5)  # each body takes about 2 s: the places fill before any ends
        done = run_python(
            f"""
import asyncio, os, resource
resource.setrlimit(resource.RLIMIT_NOFILE, ({descriptors}, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
from zimra.__internal.utils import http
http.LOOP_TRANSFERS = 0
folder, url = os.environ["FOLDER"], os.environ["URL"]
places = http.transfers_at_once()

async def main():
    await asyncio.gather(*(http.download_file_from_url(url, os.path.join(folder, f"{{i}}.bin"),
                                                       with_progress_bar=False) for i in range(places + 20)))

asyncio.run(main())
print(places)
""",
            FOLDER=str(tmp_path), URL=server.url("/file.bin"),
        )
        places = int(done.stdout)
        assert 1 <= places <= descriptors // 8  # well inside the descriptor budget
        assert server.peak_in_flight == places
    assert len(os.listdir(tmp_path)) == places + 20
    assert all(read(tmp_path / name) == body for name in os.listdir(tmp_path))


# Google Drive ------------------------------------------------------------------


@pytest.fixture
def drive(monkeypatch, server):
    monkeypatch.setattr(http, "GOOGLE_DRIVE_BASE_URL", server.base_url)
    return server


def drive_route(cookies, file=PAYLOAD, status=200):
    """Drive's download endpoint: a warning page with cookies until confirmed."""

    def answer(request):
        assert request.query["export"] == "download"
        if "confirm" in request.query or not cookies:
            return Reply(status, [("Content-Type", "application/octet-stream")], file)
        headers = [("Set-Cookie", f"{name}={value}; Path=/") for name, value in cookies]
        return Reply(status, headers, b"<html>virus scan warning</html>")

    return answer


@pytest.mark.parametrize(
    "cookies, confirm",
    [
        pytest.param([], None, id="no-warning"),
        pytest.param([("NID", "x"), ("download_warning_0_abc", "tok-1")], "tok-1", id="longer-cookie-name"),
        pytest.param([("download_warning_b", "first"), ("download_warning_a", "second")], "first", id="first-in-store-order"),
        pytest.param([("download_warning", "")], None, id="empty-token"),
    ],
)
def test_drive_download_confirms_with_the_warning_token(drive, destination, cookies, confirm, capsys):
    drive.route("/u/0/uc", drive_route(cookies))
    write(destination, b"an older, longer file " * 1000)

    assert http.download_file_from_google_drive("file-id", destination, len(PAYLOAD)) is None

    assert read(destination) == (PAYLOAD if cookies == [] or confirm else b"<html>virus scan warning</html>")
    queries = [request.query for request in drive.requests_for("/u/0/uc")]
    expected = [{"export": "download", "id": "file-id"}]
    if confirm:
        expected.append({"export": "download", "id": "file-id", "confirm": confirm})
    assert queries == expected


def test_drive_error_page_is_not_saved(drive, destination):
    drive.route("/u/0/uc", drive_route([], file=b"<html>not shared</html>", status=404))

    with pytest.raises(requests.HTTPError):
        http.download_file_from_google_drive("file-id", destination, 10)

    assert not os.path.exists(destination)


@pytest.mark.parametrize(
    "before, known_file_size, on_transfer_thread",
    [
        (None, None, True),  # a lone download: nothing says it is small
        (None, len(PAYLOAD), True),
        ("/small.bin", None, False),  # small files one after the other stay on the loop
        ("/small.bin", len(PAYLOAD), True),  # unless the caller knows the next is large
        ("/data.bin", None, True),  # after a large one, the next may be large too
    ],
)
def test_a_download_that_may_be_large_moves_its_bytes_off_the_loop(
        server, tmp_path, before, known_file_size, on_transfer_thread):
    server.add("/small.bin", b"s" * 1000)
    destination = tmp_path / "data.bin"

    def complete():
        return destination.exists() and destination.stat().st_size == len(PAYLOAD)

    async def scenario():
        if before:
            await http.download_file_from_url(server.url(before), str(tmp_path / "before"), with_progress_bar=False)
        task = asyncio.ensure_future(http.download_file_from_url(
            server.url("/data.bin"), str(destination), known_file_size=known_file_size, with_progress_bar=False))
        for _ in range(3):  # the transfer starts; a transfer thread is woken
            await asyncio.sleep(0)
        # The loop's thread is held: only a transfer thread can move the
        # bytes meanwhile. The wait is long where they are expected to move.
        deadline = time.monotonic() + (30 if on_transfer_thread else 1)
        while not complete() and time.monotonic() < deadline:
            time.sleep(0.01)
        moved_while_held = complete()
        await task
        return moved_while_held

    assert run(scenario()) == on_transfer_thread
    assert read(destination) == PAYLOAD


def test_small_downloads_one_after_the_other_do_not_turn_the_loop_for_each_file(server, tmp_path):
    """With nothing else to do, the loop would only wait for the next reply:
    the download waits for it in its place, and the caller goes on to the
    next file without a turn of the loop in between."""
    server.add("/small.bin", b"s" * 5000)
    count = 50

    async def main():
        selector = asyncio.get_running_loop()._selector
        real_select = selector.select
        turns = []

        def select(timeout=None):
            turns.append(timeout)
            return real_select(timeout)

        selector.select = select
        for index in range(count):
            await http.download_file_from_url(server.url("/small.bin"), str(tmp_path / f"{index}.bin"),
                                              with_progress_bar=False, resume=False)
        return len(turns)

    turns = run(main())

    assert all(read(tmp_path / f"{index}.bin") == b"s" * 5000 for index in range(count))
    # Each turn is one the loop needed anyway (its timers, the first
    # download's transfer thread); it used to take two for every file.
    assert turns < count


def _timer_event(loop, seen):
    loop.call_later(0.05, seen)
    return time.monotonic() + 0.05


def _thread_event(loop, seen):
    threading.Timer(0.05, loop.call_soon_threadsafe, (seen,)).start()
    return time.monotonic() + 0.05


def _socket_event(loop, seen):
    ours, theirs = socket.socketpair()

    def readable():
        loop.remove_reader(ours)
        ours.close()
        theirs.close()
        seen()

    loop.add_reader(ours, readable)
    threading.Timer(0.05, theirs.send, (b"x",)).start()
    return time.monotonic() + 0.05


@pytest.mark.parametrize("event", [_timer_event, _thread_event, _socket_event], ids=["timer", "thread", "socket"])
def test_a_download_waiting_for_its_reply_leaves_the_loop_free_for_the_rest(server, destination, monkeypatch, event):
    """The server answers 1.5 s after the request; meanwhile a timer falls
    due, another thread hands the loop a call, or another socket gets data:
    the loop serves each at once, not once the reply has come."""
    monkeypatch.setattr(http, "LARGE_ON_TRANSFER_THREADS", False)  # its bytes move on the loop

    def late_reply(request):
        time.sleep(1.5)
        return Reply(body=b"w" * 3000)

    server.route("/slow.bin", late_reply)

    async def main():
        loop = asyncio.get_running_loop()
        seen_at = []
        due = event(loop, lambda: seen_at.append(time.monotonic()))
        await http.download_file_from_url(server.url("/slow.bin"), destination, with_progress_bar=False, resume=False)
        return seen_at[0] - due if seen_at else None

    late = run(main())

    assert read(destination) == b"w" * 3000
    assert late is not None and late < 0.5


def test_quick_replies_do_not_make_the_wait_for_a_slow_one_busy(tmp_path, monkeypatch):
    """After replies that came at once, the wait for the next one may poll
    for a moment before it sleeps; a reply that takes 0.4 s must still be
    waited for asleep, not by the processor. The server is a bare socket
    answering on one kept-alive connection, quick enough for the polling to
    start."""
    monkeypatch.setattr(http, "LARGE_ON_TRANSFER_THREADS", False)
    listener = socket.create_server(("127.0.0.1", 0))
    port = listener.getsockname()[1]

    def serve():
        connection, _ = listener.accept()
        with connection:
            pending = b""
            while True:
                while b"\r\n\r\n" not in pending:
                    got = connection.recv(65536)
                    if not got:
                        return
                    pending += got
                head, pending = pending.split(b"\r\n\r\n", 1)
                if head.startswith(b"GET /slow "):
                    time.sleep(0.4)
                connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + b"s" * 100)

    server = threading.Thread(target=serve, daemon=True)
    server.start()

    async def main():
        for i in range(50):
            await http.download_file_from_url(f"http://127.0.0.1:{port}/quick", str(tmp_path / f"q{i}"),
                                              with_progress_bar=False, resume=False)
        started, busy = time.monotonic(), time.process_time()
        await http.download_file_from_url(f"http://127.0.0.1:{port}/slow", str(tmp_path / "slow"),
                                          with_progress_bar=False, resume=False)
        return time.monotonic() - started, time.process_time() - busy

    try:
        took, busy = run(main())
    finally:
        listener.close()

    assert read(tmp_path / "slow") == b"s" * 100
    assert took >= 0.4
    # Asleep, the wait costs a few milliseconds of processor time; polling
    # through it, the whole of the loop's wait (about 0.1 s here).
    assert busy < 0.03, f"the process used {busy:.3f} s of processor time in a {took:.2f} s wait"


def test_a_ctrl_c_met_while_a_loop_lets_go_of_its_downloads_is_not_lost(server, tmp_path):
    # The loop's downloads let go of it a moment after the last one ends, in
    # a call that can pass no error on. A Ctrl-C whose handler runs during
    # that call (here: the loop raises it there) must still end the program.
    server.add("/small.bin", b"small" * 200)
    done = run_python(
        """
import asyncio, os, sys
from zimra.__internal.utils import http

http.LARGE_ON_TRANSFER_THREADS = False  # the download's bytes move on the loop
armed = []

class Loop(asyncio.SelectorEventLoop):
    def remove_reader(self, fd):
        if armed and not armed[0]:
            armed[0] = True
            raise KeyboardInterrupt
        return super().remove_reader(fd)

async def main():
    await http.download_file_from_url(os.environ["URL"], os.environ["DESTINATION"], with_progress_bar=False)
    armed.append(False)
    for _ in range(600):
        await asyncio.sleep(0.05)

loop = Loop()
try:
    loop.run_until_complete(main())
    print("ran on", armed)
except KeyboardInterrupt:
    print("interrupted", armed)
    sys.exit(130)
""",
        check=False, URL=server.url("/small.bin"), DESTINATION=str(tmp_path / "small.bin"),
    )
    assert (done.returncode, done.stdout) == (130, "interrupted [True]\n"), done.stderr
    assert "Exception ignored" not in done.stderr, done.stderr
    assert read(tmp_path / "small.bin") == b"small" * 200
