"""A lone large download shared by several connections, each writing its own
slice of the file, and what is left on disk when it fails or is killed."""
import asyncio
import errno
import hashlib
import os
import signal
import subprocess
import sys
import time

import pytest

from fakes.files import Cut, Error, FileServer, Late, Trickle
from fakes.processes import package_root
from zimra.__internal.utils import http

PAYLOAD = os.urandom(8 * 1024 * 1024 + 77)
MARK = "user.zimra.unfinished"
ETAG = '"v1"'
# The first request's body comes slowly enough that the slices start well
# before it ends: a quarter of the file takes it about half a second.
SLOW_START = Trickle(piece=64 * 1024, delay=0.015)


@pytest.fixture
def sliced(monkeypatch):
    monkeypatch.setattr(http, "SLICED_DOWNLOAD_SIZE", 1024 * 1024)
    monkeypatch.setattr(http, "DOWNLOAD_SLICES", 4)
    with FileServer() as server:
        server.add("/big.bin", PAYLOAD)
        server.etag = ETAG
        yield server


@pytest.fixture
def destination(tmp_path):
    path = str(tmp_path / "big.bin")
    # The mark needs a file system that keeps user extended attributes.
    with open(path, "wb"):
        pass
    try:
        os.setxattr(path, MARK, b"1")
    except OSError as err:
        if err.errno in (errno.ENOTSUP, errno.EPERM):
            pytest.skip(f"{tmp_path} keeps no user extended attributes")
        raise
    os.unlink(path)
    return path


def download(server, destination, **options):
    options.setdefault("with_progress_bar", False)
    asyncio.run(http.download_file_from_url(server.url("/big.bin"), destination, **options))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def marked(path):
    try:
        os.getxattr(path, MARK)
    except OSError as err:
        if err.errno == errno.ENODATA:
            return False
        raise
    return True


def allocated(path):
    """The bytes of disk the file holds."""
    return os.stat(path).st_blocks * 512


def span(range_header):
    first, last = range_header.removeprefix("bytes=").split("-")
    return int(first), int(last)


def requests_of(server):
    return [(r.headers.get("range"), r.headers.get("if-range")) for r in server.requests_for("/big.bin")]


def test_a_lone_large_download_is_fetched_in_slices_that_make_the_file(sliced, destination):
    sliced.script("/big.bin", SLOW_START)

    download(sliced, destination, resume=False)

    assert read(destination) == PAYLOAD
    assert not marked(destination)
    first, *slices = requests_of(sliced)
    assert first == (None, None)
    # Slices fetch the rest of the file from the first answer's cut (a
    # quarter in), each tied to the version of the first answer; connections
    # through early also take a share of the slow first answer's part.
    assert len(slices) >= 3 and all(if_range == ETAG for _, if_range in slices)
    covered = 0
    for first, last in sorted(span(r) for r, _ in slices if span(r)[1] >= len(PAYLOAD) // 4):
        assert first <= max(covered, len(PAYLOAD) // 4)
        covered = max(covered, last + 1)
    assert covered == len(PAYLOAD)


def test_a_connection_through_early_takes_a_share_of_the_slowest_over_itself(sliced, destination):
    # The first answer, then the first slice to ask, come slowly; the others
    # at once, and their connections stay open.
    sliced.script("/big.bin", Trickle(piece=256 * 1024, delay=0.01), Trickle(piece=16 * 1024, delay=0.01))

    download(sliced, destination, resume=False)

    assert read(destination) == PAYLOAD
    assert not marked(destination)
    requests = sliced.requests_for("/big.bin")
    slow_first, slow_last = span(requests[1].headers["range"])
    taken = [r for r in requests[4:] if slow_first < span(r.headers["range"])[0] <= slow_last]
    assert taken, [r.headers["range"] for r in requests]
    assert all(r.headers.get("if-range") == ETAG for r in requests[1:])
    # The share goes over the connection of a slice that is through: a
    # request, not a new connection.
    through = {r.client for r in requests[2:4]}
    assert any(r.client in through for r in taken), ([r.client for r in requests], through)


def test_a_share_not_worth_its_request_stays_with_the_slowest(sliced, destination):
    # The slices answer two seconds late, then at once; by then the first
    # answer's part, trickling in for about 2.9 s, has less than two seconds
    # left: a share's request over a slice's connection could not answer
    # before it ends. Two seconds, against one before: on a busy machine a
    # slice slow enough to be worth a share's request is then far less likely.
    sliced.script("/big.bin", Trickle(piece=32 * 1024, delay=0.045), Late(2.0), Late(2.0), Late(2.0))

    download(sliced, destination, resume=False)

    assert read(destination) == PAYLOAD
    assert not marked(destination)
    assert len(requests_of(sliced)) == 4, requests_of(sliced)


def test_a_body_that_would_be_in_before_a_new_connection_answers_stays_on_one(sliced, destination):
    # A link of long round trips: the answer's head comes a second after the
    # request, as a new connection's would; then the body comes at about
    # 64 MB/s, all of it in an eighth of a second. Slices would only be
    # answered a second later: cut short, the first answer would wait for them.
    sliced.pace = (64 * 1024, 0.001)
    sliced.script("/big.bin", Late(1.0))

    download(sliced, destination, resume=False)

    assert read(destination) == PAYLOAD
    assert not marked(destination)
    assert requests_of(sliced) == [(None, None)]


@pytest.mark.parametrize(
    "case",
    ["md5 wanted", "no version", "weak version", "small file", "resumed", "several at once"],
)
def test_downloads_that_stay_on_one_connection(sliced, destination, case, monkeypatch):
    options = {}
    count = 1
    if case == "md5 wanted":
        options["md5"] = hashlib.md5(PAYLOAD).hexdigest()
    elif case == "no version":
        sliced.etag = None
    elif case == "weak version":
        sliced.etag = 'W/"v1"'
    elif case == "small file":
        monkeypatch.setattr(http, "SLICED_DOWNLOAD_SIZE", len(PAYLOAD) + 1)
    elif case == "resumed":
        with open(destination, "wb") as f:
            f.write(PAYLOAD[:1000])
    sliced.script("/big.bin", SLOW_START)

    if case == "several at once":
        count = 2
        sliced.script("/big.bin", SLOW_START)

        async def both():
            await asyncio.gather(
                http.download_file_from_url(sliced.url("/big.bin"), destination, with_progress_bar=False,
                                            resume=False),
                http.download_file_from_url(sliced.url("/big.bin"), destination + ".2",
                                            with_progress_bar=False, resume=False))

        asyncio.run(both())
        assert read(destination + ".2") == PAYLOAD
    else:
        download(sliced, destination, **options)

    assert read(destination) == PAYLOAD
    assert not marked(destination)
    assert len(sliced.requests_for("/big.bin")) == count
    assert all(if_range is None for _, if_range in requests_of(sliced))


@pytest.mark.parametrize(
    "failure",
    ["error answer", "cut body", "ranges ignored", "version changed"],
)
@pytest.mark.parametrize("resume", [True, False], ids=["resume", "fresh"])
def test_a_failed_slice_leaves_the_rest_to_one_connection(sliced, destination, failure, resume):
    """Without retry, too: the server can still send the file whole."""
    if failure == "error answer":
        sliced.script("/big.bin", SLOW_START, Error(500))
    elif failure == "cut body":
        sliced.script("/big.bin", SLOW_START, None, Cut(1000))
    elif failure == "ranges ignored":
        sliced.script("/big.bin", SLOW_START)
        sliced.ignore_range = True
    else:
        sliced.script("/big.bin", SLOW_START)
        # The file's version changes once the first answer is out: every
        # slice's If-Range names an older one.
        original = sliced._next_step
        seen = []

        def changing(path):
            seen.append(path)
            if len(seen) > 1:
                sliced.etag = '"v2"'
            return original(path)

        sliced._next_step = changing

    download(sliced, destination, resume=resume)

    assert read(destination) == PAYLOAD
    assert not marked(destination)
    # The first answer, its slices, then one connection for the rest. A
    # slice stopped while it still connects never reaches the server, a
    # stopped slice's request may reach it after the rest's, and a slice
    # that ends takes over half of a slower part's bytes; every step of the
    # script was served, the failing one too.
    first, *later = requests_of(sliced)
    assert first == (None, None)
    slices = [request for request in later if request[1] is not None]
    rest = [request for request in later if request[1] is None]
    assert slices and all(if_range == ETAG for _, if_range in slices)
    assert not sliced.scripts["/big.bin"]
    assert len(rest) == 1
    last_range, _ = rest[0]
    if resume:
        assert last_range is not None and last_range.startswith("bytes=") and last_range.endswith("-")
    else:
        assert last_range is None


def test_a_cancelled_sliced_download_keeps_its_bytes_in_order(sliced, destination):
    # The slices trickle: the download is still under way when cancelled.
    sliced.script("/big.bin", Trickle(piece=64 * 1024, delay=0.01), *[Trickle(piece=16 * 1024, delay=0.01)] * 3)

    async def cancelled():
        task = asyncio.ensure_future(http.download_file_from_url(sliced.url("/big.bin"), destination,
                                                                 with_progress_bar=False))
        deadline = time.monotonic() + 30
        # Cancelled once the first answer's bytes are on disk and slices
        # have written past them.
        while not (len(sliced.requests_for("/big.bin")) >= 4 and os.path.exists(destination)
                   and os.path.getsize(destination) > len(PAYLOAD) // 2
                   and read(destination)[:65536] == PAYLOAD[:65536]):
            assert time.monotonic() < deadline, "the slices did not start"
            await asyncio.sleep(0.01)
        assert marked(destination) and not task.done()
        # Each slice's blocks were taken when it began, ahead of its bytes.
        assert allocated(destination) >= len(PAYLOAD) // 2
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(cancelled())

    kept = read(destination)
    assert not marked(destination)
    assert 0 < len(kept) < len(PAYLOAD) and kept == PAYLOAD[: len(kept)]
    # Cut back, the file gives back the blocks taken for the rest.
    block = os.stat(destination).st_blksize
    assert allocated(destination) <= -(-len(kept) // block) * block + block

    download(sliced, destination)

    assert read(destination) == PAYLOAD
    assert requests_of(sliced)[-1] == (f"bytes={len(kept)}-", None)


def test_a_download_killed_while_sliced_is_started_over_by_a_resume(sliced, destination):
    sliced.script("/big.bin", *[Trickle(piece=16 * 1024, delay=0.01)] * 4)
    code = (
        "import asyncio, sys\n"
        "from zimra.__internal.utils import http\n"
        "http.SLICED_DOWNLOAD_SIZE = 1024 * 1024\n"
        "asyncio.run(http.download_file_from_url(sys.argv[1], sys.argv[2], with_progress_bar=False))\n"
    )
    child = subprocess.Popen([sys.executable, "-c", code, sliced.url("/big.bin"), destination],
                             env=dict(os.environ, PYTHONPATH=package_root()))
    try:
        deadline = time.monotonic() + 30
        # Killed once the last slice has written: the file's size is then
        # not the bytes it holds.
        while not (os.path.exists(destination) and os.path.getsize(destination) > len(PAYLOAD) * 3 // 4):
            assert child.poll() is None and time.monotonic() < deadline, "the slices did not start"
            time.sleep(0.01)
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
    assert marked(destination)
    started = len(sliced.requests_for("/big.bin"))
    holey_size = os.path.getsize(destination)

    download(sliced, destination, resume=True)

    assert read(destination) == PAYLOAD
    assert not marked(destination)
    # From the start, not from the holey size. A slice's request the killed
    # child sent may reach the server's log after the count above, so the
    # resume's requests are told by their ranges, not by their place.
    resumed = requests_of(sliced)[started:]
    assert (None, None) in resumed
    assert not any(range_ == f"bytes={holey_size}-" for range_, _ in resumed)


def test_progress_records_of_a_sliced_download_count_every_part(sliced, destination):
    # Every connection moves about 1.3 MB/s: the download takes well over a second.
    sliced.pace = (64 * 1024, 0.05)
    received = []

    async def send_download_progress(record, channel_name):
        received.append((time.monotonic(), dict(record)))

    remote = {"send_download_progress": send_download_progress, "channel_name": "c"}
    download(sliced, destination, remote=remote)

    assert read(destination) == PAYLOAD
    assert len(sliced.requests_for("/big.bin")) >= 4
    assert received
    previous_time, previous = received[0][0] - 1.0, 0
    for at, record in received:
        assert record["total_size"] == len(PAYLOAD)
        assert previous < record["downloaded"] <= len(PAYLOAD)
        assert record["bytes_per_second"] == record["downloaded"] - previous
        assert at - previous_time >= 0.9
        previous_time, previous = at, record["downloaded"]
    # Faster than one connection could have been: the parts' bytes count.
    assert max(record["bytes_per_second"] for _, record in received) > 2 * 1.4e6
