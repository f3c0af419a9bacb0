"""A file server on 127.0.0.1 for download tests and benchmarks.

Serves bytes or files from disk over HTTP/1.1 (HTTPS with a given context),
with byte ranges ("Range: bytes=N-" or "bytes=N-M"), and can be scripted per path: a
response cut after some bytes, an error page, a stalled body, a redirect, a
connection dropped after a complete answer, an answer written byte for byte,
a body trickling in at a set pace, an answer that comes late, a request
left unanswered.
Every request is recorded with its headers and the connection it came on.
Requests in proxy form ("GET http://host/path") are served as if they named
the path alone.

    with FileServer() as server:
        server.add("/data.bin", payload)
        server.script("/data.bin", Cut(1000))    # first answer stops after 1000 bytes
        url = server.url("/data.bin")
"""
import fcntl
import http.server
import os
import socket
import socketserver
import struct
import termios
import threading
import time
import urllib.parse
from dataclasses import dataclass, field
from fakes.serving import ServedInThread


@dataclass
class Cut:
    """Announce the whole body, send `after` bytes of it, drop the connection."""

    after: int


@dataclass
class Error:
    """Answer `status` with an error page instead of the file."""

    status: int
    body: bytes = b"<html>error page</html>"


@dataclass
class Stall:
    """Send `after` bytes of the body, then nothing for `seconds`."""

    after: int
    seconds: float


@dataclass
class Trickle:
    """Send the body in pieces of `piece` bytes, `delay` seconds apart; the
    first comes `delay` seconds after the headers. The pieces keep to their
    schedule: a piece sent late is made up by the next, so that a busy
    machine does not slow the body's pace."""

    piece: int
    delay: float


@dataclass
class Late:
    """Answer as usual, `seconds` after the request came."""

    seconds: float


@dataclass
class Hang:
    """Read the request and answer nothing for `seconds`, then close."""

    seconds: float


@dataclass
class Redirect:
    """Answer `status` with a Location header."""

    location: str
    status: int = 302


@dataclass
class Drop:
    """Send the whole answer, then drop the connection: with a TCP reset, or
    with a plain close (over TLS: without a close_notify alert)."""

    reset: bool


@dataclass
class Raw:
    """Send these bytes as the whole answer, exactly, then close."""

    data: bytes


@dataclass
class Reply:
    """A complete answer from a custom route."""

    status: int = 200
    headers: list = field(default_factory=list)
    body: bytes = b""


@dataclass
class Request:
    method: str
    path: str
    query: dict
    headers: dict
    client: tuple = None  # the connection's far end (host, port)


class FileServer(ServedInThread):
    def __init__(self, ssl_context=None, record=True):
        self.files = {}
        self.routes = {}
        self.scripts = {}
        self.requests = []
        self.connections = 0  # accepted so far
        # Requests being answered now, and the most at any moment so far.
        self.in_flight = 0
        self.peak_in_flight = 0
        # When each Stall step sent its last byte (time.monotonic()).
        self.stalled_at = []
        self._open = set()  # sockets of the connections being served
        # Answer every request with the whole file, as servers without range
        # support do.
        self.ignore_range = False
        # Send bodies as "Transfer-Encoding: chunked", without a length.
        self.chunked = False
        # The files' version, sent as their ETag when set; a range request
        # whose If-Range names another gets the whole file, as RFC 9110 says.
        self.etag = None
        # Send bodies in pieces of `pace[0]` bytes, `pace[1]` seconds apart.
        self.pace = None
        self._lock = threading.Lock()
        # Benchmarks turn recording off: a growing record slows the server.
        self._record = record
        self._ssl_context = ssl_context

    # Content ---------------------------------------------------------------
    def add(self, path, data):
        """Serve `data` (bytes) at `path`."""
        self.files[path] = bytes(data)

    def add_file(self, path, filesystem_path):
        """Serve a file from disk at `path` (sent with sendfile)."""
        self.files[path] = os.fspath(filesystem_path)

    def route(self, path, handler):
        """Answer `path` with handler(Request) -> Reply."""
        self.routes[path] = handler

    def script(self, path, *steps):
        """The next requests of `path` follow these steps, one per request."""
        with self._lock:
            self.scripts.setdefault(path, []).extend(steps)

    def requests_for(self, path):
        with self._lock:
            return [r for r in self.requests if r.path == path]

    # Lifecycle -------------------------------------------------------------
    @property
    def base_url(self):
        scheme = "https" if self._ssl_context else "http"
        return f"{scheme}://127.0.0.1:{self._server.server_address[1]}"

    def url(self, path):
        return self.base_url + path

    def stop(self):
        """Stops serving and closes every connection still open, as a server
        going away does: kept-alive clients must not reach a stopped server."""
        super().stop()
        with self._lock:
            connections, self._open = list(self._open), set()
        for connection in connections:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def _make_server(self):
        owner = self

        class Handler(_Handler):
            server_owner = owner

        server = _Server(("127.0.0.1", 0), Handler)
        if self._ssl_context is not None:
            server.socket = self._ssl_context.wrap_socket(server.socket, server_side=True)
        return server

    def _next_step(self, path):
        with self._lock:
            steps = self.scripts.get(path)
            return steps.pop(0) if steps else None


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # Clients open hundreds of connections at once; a short accept queue
    # would drop some and stall them for seconds.
    request_queue_size = 1024

    def handle_error(self, request, client_address):
        pass  # clients that hang up mid-body are part of the tests


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True
    server_owner = None

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        with self.server_owner._lock:
            self.server_owner.connections += 1
            self.server_owner._open.add(self.connection)

    def finish(self):
        with self.server_owner._lock:
            self.server_owner._open.discard(self.connection)
        super().finish()

    def do_GET(self):
        owner = self.server_owner
        with owner._lock:
            owner.in_flight += 1
            owner.peak_in_flight = max(owner.peak_in_flight, owner.in_flight)
        self._in_flight = True
        try:
            self._get()
        finally:
            self._leave_flight()

    def _leave_flight(self):
        """The request stops counting as in flight: once answered, or before
        the last piece of a paced body goes out. Its client may then finish
        and send its next request before this thread runs again, and the two
        must not count as in flight at once."""
        if self._in_flight:
            self._in_flight = False
            with self.server_owner._lock:
                self.server_owner.in_flight -= 1

    def _get(self):
        owner = self.server_owner
        parsed = urllib.parse.urlsplit(self.path)
        path = parsed.path
        query = dict(urllib.parse.parse_qsl(parsed.query, keep_blank_values=True))
        headers = {k.lower(): v for k, v in self.headers.items()}
        request = Request("GET", path, query, headers, self.client_address)
        if owner._record:
            with owner._lock:
                owner.requests.append(request)

        if path in owner.routes:
            reply = owner.routes[path](request)
            self._answer(reply.status, reply.headers, reply.body)
            return
        step = owner._next_step(path)
        if isinstance(step, Late):
            time.sleep(step.seconds)
        if isinstance(step, Error):
            self._answer(step.status, [("Content-Type", "text/html")], step.body)
            return
        if isinstance(step, Redirect):
            self._answer(step.status, [("Location", step.location)], b"")
            return
        if isinstance(step, Hang):
            time.sleep(step.seconds)
            self.close_connection = True
            return
        if isinstance(step, Raw):
            self.wfile.write(step.data)
            self.close_connection = True
            return
        if path not in owner.files:
            self._answer(404, [("Content-Type", "text/html")], b"<html>not found</html>")
            return
        self._serve_file(owner, owner.files[path], headers.get("range"), step)

    def _answer(self, status, headers, body):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _serve_file(self, owner, source, range_header, step):
        # Settings are read once: a test may change them as soon as its
        # client has the whole answer, before this thread has finished.
        chunked, pace, etag = owner.chunked, owner.pace, owner.etag
        size = len(source) if isinstance(source, bytes) else os.path.getsize(source)
        start = 0
        end = size  # one past the last byte sent
        status = 200
        extra = []
        if_range = self.headers.get("If-Range")
        if range_header and not owner.ignore_range and (if_range is None or if_range == etag):
            first, last = _range_span(range_header)
            if first is None or first >= size:
                self._answer(416, [("Content-Range", f"bytes */{size}")], b"")
                return
            start = first
            end = size if last is None else min(last + 1, size)
            status = 206
            extra.append(("Content-Range", f"bytes {start}-{end - 1}/{size}"))
        length = end - start
        self.send_response(status)
        self.send_header("Accept-Ranges", "bytes")
        if etag is not None:
            self.send_header("ETag", etag)
        for name, value in extra:
            self.send_header(name, value)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(length))
        self.end_headers()

        limit = length
        if isinstance(step, (Cut, Stall)):
            limit = min(step.after, length)
        if isinstance(step, Trickle):
            self.wfile.flush()
            pace = (step.piece, step.delay)
            time.sleep(step.delay)
        self._send_body(chunked, pace, source, start, limit)
        if isinstance(step, Cut):
            self.close_connection = True
            self.wfile.flush()
            self.connection.shutdown(2)
            return
        if isinstance(step, Stall):
            self.wfile.flush()
            owner.stalled_at.append(time.monotonic())
            time.sleep(step.seconds)
            self.close_connection = True
            return
        if isinstance(step, Drop):
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
            self.close_connection = True
            if step.reset:
                # The client has the whole answer once it acknowledged every
                # byte; closing with a zero linger time then sends a reset
                # instead of a FIN (sooner, it would throw away unsent bytes).
                _wait_until_acknowledged(self.connection)
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.connection.close()
            else:
                self.connection.shutdown(socket.SHUT_RDWR)
            return
        if chunked:
            self.wfile.write(b"0\r\n\r\n")

    def _send_body(self, chunked, pace, source, start, limit):
        if pace:
            piece, delay = pace
            sent = 0
            paced_from = time.monotonic()
            pieces = 0
            while sent < limit:
                end = min(sent + piece, limit)
                if end == limit:
                    self._leave_flight()
                self._write(chunked, _read(source, start + sent, end - sent))
                self.wfile.flush()
                sent = end
                pieces += 1
                if sent < limit:
                    time.sleep(max(0.0, paced_from + pieces * delay - time.monotonic()))
            return
        if isinstance(source, str) and not chunked and self.server_owner._ssl_context is None:
            self.wfile.flush()
            with open(source, "rb") as f:
                offset, end = start, start + limit
                while offset < end:
                    sent = os.sendfile(self.connection.fileno(), f.fileno(), offset, end - offset)
                    if sent == 0:
                        break
                    offset += sent
            return
        offset = start
        while offset < start + limit:
            piece = _read(source, offset, min(1 << 20, start + limit - offset))
            self._write(chunked, piece)
            offset += len(piece)

    def _write(self, chunked, data):
        if chunked:
            self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        else:
            self.wfile.write(data)


def _wait_until_acknowledged(connection, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        unacknowledged = struct.unpack("i", fcntl.ioctl(connection.fileno(), termios.TIOCOUTQ, b"\0\0\0\0"))[0]
        if unacknowledged == 0:
            return
        time.sleep(0.001)


def _read(source, offset, count):
    if isinstance(source, bytes):
        return source[offset : offset + count]
    with open(source, "rb") as f:
        f.seek(offset)
        return f.read(count)


def _range_span(header):
    """(first, last) of "bytes=first-[last]"; last is None for an open end,
    first None for anything else."""
    unit, _, spec = header.partition("=")
    if unit.strip() != "bytes":
        return None, None
    first, _, last = spec.split(",")[0].partition("-")
    first, last = first.strip(), last.strip()
    if not first.isdigit() or (last and (not last.isdigit() or int(last) < int(first))):
        return None, None
    return int(first), int(last) if last else None
