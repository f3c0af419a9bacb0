"""What a download response means for the file on disk, decided from the
status line and headers alone (no transfer)."""
import errno

import pytest

from zimra import _verdict_probe as verdict

FRESH = dict(resumed=False, stored=0, known_size=None)
RESUMED_400_OF_1000 = dict(resumed=True, stored=400, known_size=1000)
SLICE_400_TO_699_OF_1000 = dict(resumed=False, stored=0, known_size=None, slice=(400, 699, 1000))


@pytest.mark.parametrize("lines, plan, kind, extra", [
    # A fresh attempt writes a 200 from the start and takes nothing else.
    (["HTTP/1.1 200 OK", "Content-Length: 10"], FRESH, "write", {"append": False, "required": 10}),
    (["HTTP/1.1 206 Partial Content", "Content-Range: bytes 300-999/1000"], FRESH, "fail", {}),
    (["HTTP/1.1 404 Not Found"], FRESH, "fail", {}),
    # A resumed one appends only a range that continues the stored bytes to
    # the end of the file, with a body of exactly that range.
    (["HTTP/1.1 206 Partial Content", "Content-Range: bytes 400-999/1000", "Content-Length: 600"],
     RESUMED_400_OF_1000, "write", {"append": True, "stored": 400, "required": 1000, "body_length": 600}),
    (["HTTP/1.1 206 Partial Content", "Content-Range: bytes 400-599/1000", "Content-Length: 200"],
     RESUMED_400_OF_1000, "fail", {}),
    (["HTTP/1.1 206 Partial Content", "Content-Range: bytes 400-999/1000", "Content-Length: 500"],
     RESUMED_400_OF_1000, "fail", {}),
    # The whole file instead of a range: start over, writing from byte 0.
    (["HTTP/1.1 200 OK", "Content-Length: 1000"], RESUMED_400_OF_1000, "write", {"append": False, "required": 1000}),
    # 416 means complete only when the stored size is exactly the known one.
    (["HTTP/1.1 416 Range Not Satisfiable"], dict(resumed=True, stored=1000, known_size=1000), "complete", {}),
    (["HTTP/1.1 416 Range Not Satisfiable"], dict(resumed=True, stored=1200, known_size=1000), "restart", {}),
    # Malformed heads are refused, never written.
    (["HTTP/1.1 2000 OK"], FRESH, "fail", {}),
    (["HTTP/1.1 -200 OK"], FRESH, "fail", {}),
    (["HTTP/1.1 200 OK", "Content-Length: 5", "Content-Length: 6"], FRESH, "fail", {}),
    (["HTTP/1.1 200 OK", "Content-Length: five"], FRESH, "fail", {}),
    # An encoded body's length is not the file's size.
    (["HTTP/1.1 200 OK", "Content-Length: 5", "Content-Encoding: gzip"], FRESH, "write", {"required": 0}),
    # A slice writes exactly its own bytes of a file of the size it was cut
    # from, at their place; anything else is refused.
    (["HTTP/1.1 206 Partial Content", "Content-Range: bytes 400-699/1000", "Content-Length: 300"],
     SLICE_400_TO_699_OF_1000, "write", {"append": False, "stored": 0, "required": 1000, "body_length": 300}),
    (["HTTP/1.1 200 OK", "Content-Length: 1000"], SLICE_400_TO_699_OF_1000, "fail", {}),
    (["HTTP/1.1 206 Partial Content", "Content-Range: bytes 400-999/1000"], SLICE_400_TO_699_OF_1000, "fail", {}),
    (["HTTP/1.1 206 Partial Content", "Content-Range: bytes 300-699/1000"], SLICE_400_TO_699_OF_1000, "fail", {}),
    (["HTTP/1.1 206 Partial Content", "Content-Range: bytes 400-699/2000"], SLICE_400_TO_699_OF_1000, "fail", {}),
    (["HTTP/1.1 206 Partial Content", "Content-Range: bytes 400-699/*"], SLICE_400_TO_699_OF_1000, "fail", {}),
    (["HTTP/1.1 206 Partial Content", "Content-Range: bytes 400-699/1000", "Content-Length: 299"],
     SLICE_400_TO_699_OF_1000, "fail", {}),
    (["HTTP/1.1 206 Partial Content", "Content-Range: bytes 400-699/1000", "Content-Encoding: gzip"],
     SLICE_400_TO_699_OF_1000, "fail", {}),
    (["HTTP/1.1 416 Range Not Satisfiable"], SLICE_400_TO_699_OF_1000, "fail", {}),
])
def test_response_verdicts(lines, plan, kind, extra):
    decided = verdict.judge(lines, **plan)
    assert decided["kind"] == kind, decided["reason"]
    assert {key: decided[key] for key in extra} == extra


@pytest.mark.parametrize("status, permanent", [
    (400, True), (401, True), (403, True), (404, True), (410, True), (499, True),
    (408, False), (429, False), (500, False), (502, False), (503, False), (599, False), (206, False), (302, False),
])
def test_client_errors_are_permanent_but_timeouts_and_rate_limits_are_not(status, permanent):
    assert verdict.status_is_permanent(status) is permanent


@pytest.mark.parametrize("number, refused", [
    (errno.ENAMETOOLONG, True), (errno.EISDIR, True), (errno.ENOTDIR, True),
    (errno.EINVAL, True), (errno.EILSEQ, True),
    (errno.ENOSPC, False), (errno.EACCES, False), (errno.EIO, False), (errno.ENOENT, False),
])
def test_names_the_file_system_never_takes(number, refused):
    assert verdict.name_refused_by_file_system(number) is refused


@pytest.mark.parametrize("lines, length", [
    (["HTTP/1.1 200 OK", "Content-Length: 6291579"], 6291579),
    (["HTTP/1.1 206 Partial Content", "Content-Range: bytes 400-999/1000", "Content-Length: 600"], 600),
    (["HTTP/1.1 200 OK", "Content-Length: 7, 7"], 7),
    (["HTTP/1.1 200 OK"], -1),
    (["HTTP/1.1 200 OK", "Content-Length: 5", "Content-Length: 6"], -1),
    (["HTTP/1.1 200 OK", "Content-Length: five"], -1),
    # Decoded on its way to the file: the body may be any size.
    (["HTTP/1.1 200 OK", "Content-Length: 5", "Content-Encoding: gzip"], -1),
    (["HTTP/1.1 200 OK", "Content-Length: 5", "Content-Encoding: identity"], 5),
])
def test_the_length_a_head_announces_for_its_body(lines, length):
    assert verdict.announced_length(lines) == length


WHOLE = ["HTTP/1.1 200 OK", "Content-Length: 1000"]


@pytest.mark.parametrize("lines, offer", [
    # Slices need a whole body of known length, ranges taken, and a version
    # that ties their requests to it: a strong ETag, else Last-Modified.
    (WHOLE + ["Accept-Ranges: bytes", 'ETag: "v1"'], (1000, '"v1"')),
    (WHOLE + ["Accept-Ranges: bytes", "Last-Modified: Tue, 15 Dec 2026 10:00:00 GMT"],
     (1000, "Tue, 15 Dec 2026 10:00:00 GMT")),
    (WHOLE + ["Accept-Ranges: bytes", 'ETag: W/"v1"', "Last-Modified: Tue, 15 Dec 2026 10:00:00 GMT"],
     (1000, "Tue, 15 Dec 2026 10:00:00 GMT")),
    (WHOLE + ["Accept-Ranges: bytes", 'ETag: W/"v1"'], None),
    (WHOLE + ["Accept-Ranges: bytes"], None),
    (WHOLE + ["Accept-Ranges: none", 'ETag: "v1"'], None),
    (WHOLE + ['ETag: "v1"'], None),
    (WHOLE + ["Accept-Ranges: bytes", 'ETag: "v1"', "Content-Encoding: gzip"], None),
    (["HTTP/1.1 200 OK", "Accept-Ranges: bytes", 'ETag: "v1"'], None),
    (["HTTP/1.1 206 Partial Content", "Content-Length: 1000", "Accept-Ranges: bytes", 'ETag: "v1"'], None),
])
def test_which_answers_offer_slices(lines, offer):
    assert verdict.slice_offer(lines) == offer
