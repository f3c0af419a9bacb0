import json
import time
import types

import pytest
import urllib3

from fakes.connect import wait_for
from fakes.platform import FakePlatform, Reply, self_signed_server_context, unlistened_socket
from zimra.__internal.utils import http

CONNECTION_ERROR = "connection error. Please check your internet connection and try again"


from fakes.credentials import Credentials

@pytest.fixture
def platform():
    with FakePlatform() as running:
        yield running


@pytest.fixture
def credentials(monkeypatch):
    fake = Credentials()
    monkeypatch.setattr(http, "accounts", fake)
    monkeypatch.setattr(http, "authentication", fake)
    return fake


@pytest.fixture
def pauses(monkeypatch):
    """The retry pauses, recorded instead of slept."""
    taken = []
    monkeypatch.setattr(http, "time", types.SimpleNamespace(sleep=taken.append))
    return taken


@pytest.fixture
def retry_lines(monkeypatch):
    lines = []
    monkeypatch.setattr(http, "log", types.SimpleNamespace(error=lambda text, start="": lines.append(text)))
    return lines


def our_headers(request, names):
    """The request's headers among `names`, in wire order."""
    return [(key, value) for key, value in request.headers if key in names]


@pytest.mark.parametrize(
    "method, arguments, headers, body",
    [
        pytest.param("get", {}, [("Content-Type", "application/json")], b"{}", id="get-sends-empty-object"),
        pytest.param(
            "post",
            {"data": {"b": 1, "a": ["é", None]}},
            [("Content-Type", "application/json")],
            b'{"b": 1, "a": ["\\u00e9", null]}',
            id="post-body-as-json-dumps",
        ),
        pytest.param(
            "get",
            {"with_auth": True},
            [("Content-Type", "application/json"), ("Authorization", "Token test-token")],
            b"{}",
            id="token",
        ),
        pytest.param(
            "post",
            {"headers": {"Authorization": "Token forged", "X-Extra": "1"}, "with_auth": True},
            [("Content-Type", "application/json"), ("Authorization", "Token test-token"), ("X-Extra", "1")],
            b"{}",
            id="caller-authorization-replaced",
        ),
        pytest.param(
            "post",
            {"headers": {"Content-Type": "text/plain", "X-Extra": "1"}},
            [("Content-Type", "text/plain"), ("X-Extra", "1")],
            b"{}",
            id="caller-content-type-wins",
        ),
        pytest.param(
            "get",
            {"query_fields": {"page": 2}},
            [("Content-Type", "application/json")],
            b"{}",
            id="query-fields-never-sent",
        ),
    ],
)
def test_request_form_on_the_wire(platform, credentials, method, arguments, headers, body):
    for verb in ("GET", "POST"):
        platform.route(verb, "/echo/", lambda request, params: {})
    request = http.HttpRequest(platform.url + "/echo/", **arguments)

    status, _ = getattr(request, method)()

    [sent] = platform.requests
    assert sent.method == method.upper()
    assert sent.target == "/echo/"
    assert our_headers(sent, {"Content-Type", "Authorization", "X-Extra"}) == headers
    assert sent.body == body
    assert status == (200 if ("Authorization", "Token test-token") in headers else 401)


def test_token_is_read_once_per_authenticated_request_and_shared_defaults_stay_empty(platform, credentials):
    callers_headers = {"X-Extra": "1"}
    for _ in range(3):
        http.HttpRequest(platform.url + "/versions/", with_auth=True)
    http.HttpRequest(platform.url + "/versions/", headers=callers_headers, with_auth=True)
    plain = http.HttpRequest(platform.url + "/versions/")

    assert credentials.token_reads == 4
    assert callers_headers == {"X-Extra": "1"}
    assert plain.headers == {"Content-Type": "application/json"}
    assert plain.query_fields == {}
    plain.get()
    assert platform.requests[0].header("Authorization") is None


@pytest.mark.parametrize("retry", [False, True])
def test_not_logged_in_fails_before_anything_is_sent(platform, credentials, retry):
    credentials.logged_in = False

    with pytest.raises(AssertionError, match="^you are not logged in$"):
        http.HttpRequest(platform.url + "/users/profile/", with_auth=True, retry=retry)

    assert credentials.token_reads == 0
    assert platform.requests == []
    # The version gate asks for no token and works without an account.
    assert http.HttpRequest(platform.url + "/versions/", retry=retry).get()[0] == 200


def test_body_that_json_rejects_fails_at_construction(platform):
    with pytest.raises(TypeError):
        http.HttpRequest(platform.url + "/versions/", data={"when": object()})
    assert platform.requests == []


@pytest.mark.parametrize(
    "reply, expected",
    [
        pytest.param(Reply(404, {"error": "not here"}), (404, {"error": "not here"}), id="error-status-returned"),
        pytest.param(Reply(500, "broken"), (500, "broken"), id="server-error-text"),
        pytest.param(Reply(200, raw=b""), (200, {}), id="empty-body"),
        pytest.param(Reply(200, None), (200, None), id="json-null"),
        pytest.param(Reply(201, [1, {"a": 2}]), (201, [1, {"a": 2}]), id="json-list"),
        pytest.param(Reply(200, raw=b"<html>"), (200, {}), id="not-json"),
        pytest.param(Reply(200, raw=b'"\xff\xfe"'), (200, {}), id="not-utf-8"),
    ],
)
@pytest.mark.parametrize("retry", [False, True])
def test_reply_is_decoded_and_any_status_ends_the_call(platform, retry_lines, reply, expected, retry):
    platform.script("POST", "/echo/", reply)

    result = http.HttpRequest(platform.url + "/echo/", retry=retry).post()

    assert result == expected
    assert len(platform.requests) == 1
    assert retry_lines == []


@pytest.mark.parametrize(
    "failure",
    [
        pytest.param("refused", id="nothing-listens"),
        pytest.param(Reply(200, {}, delay=1), id="read-timeout"),
        pytest.param(Reply(drop=True), id="connection-dropped"),
    ],
)
@pytest.mark.parametrize("method", ["get", "post"])
def test_connection_failure_without_retry_raises_connection_exception(platform, closed_port, monkeypatch, failure,
                                                                     method):
    url = f"http://127.0.0.1:{closed_port}/versions/"
    if failure != "refused":
        monkeypatch.setattr(http, "READ_TIMEOUT", 0.1)
        platform.script(method.upper(), "/versions/", failure)
        url = platform.url + "/versions/"

    with pytest.raises(http.HttpConnectionException) as raised:
        getattr(http.HttpRequest(url), method)()

    assert str(raised.value) == CONNECTION_ERROR
    assert isinstance(raised.value.__context__, urllib3.exceptions.HTTPError)
    assert isinstance(raised.value, Exception)


def test_certificates_are_verified(tmp_path):
    with FakePlatform(ssl_context=self_signed_server_context(str(tmp_path))) as untrusted:
        with pytest.raises(http.HttpConnectionException):
            http.HttpRequest(untrusted.url + "/versions/").get()
        assert untrusted.requests == []


def test_connection_failures_are_retried_until_the_platform_answers(pauses, capsys):
    # Refused until the platform starts listening on the same socket.
    platform = FakePlatform(bound=unlistened_socket())
    port = platform.port
    real_log = http.log
    failures = []

    def error(text, start=""):
        failures.append(text)
        real_log.error(text)
        if failures.count("connection error. Retrying in 5 seconds...") == 2:
            platform.start()

    try:
        http.log = types.SimpleNamespace(error=error)
        result = http.HttpRequest(f"http://127.0.0.1:{port}/versions/", retry=True).get()
    finally:
        http.log = real_log
        platform.stop()

    assert result == (200, platform.versions)
    assert failures == [f"couldn't reach the platform at http://127.0.0.1:{port}"] + \
        ["connection error. Retrying in 5 seconds..."] * 2
    assert pauses == [5, 5]
    assert capsys.readouterr().out.count("connection error. Retrying in 5 seconds...") == 2
    assert len(platform.requests) == 1


@pytest.mark.parametrize(
    "failure, interval",
    [
        pytest.param(Reply(200, {}, delay=1), 0.25, id="read-timeout"),
        pytest.param(Reply(drop=True), 2, id="connection-dropped"),
    ],
)
def test_every_failed_attempt_is_retried_at_the_interval(platform, pauses, retry_lines, monkeypatch, failure, interval):
    monkeypatch.setattr(http, "READ_TIMEOUT", 0.1)
    platform.script("POST", "/echo/", failure, failure, Reply(200, {"ok": True}))

    result = http.HttpRequest(platform.url + "/echo/", retry=True, retry_interval=interval).post()

    assert result == (200, {"ok": True})
    assert retry_lines == [f"couldn't reach the platform at {platform.url}"] + \
        [f"connection error. Retrying in {interval} seconds..."] * 2
    assert pauses == [interval, interval]
    assert len(platform.requests) == 3


class Refusing:
    def request(self, *args, **kwargs):
        raise ValueError("not a transport failure")


def test_failures_outside_the_exchange_pass_through_unchanged(platform):
    request = http.HttpRequest(platform.url + "/echo/")
    request.pool_manager = Refusing()

    with pytest.raises(ValueError, match="not a transport failure"):
        request.post()


@pytest.fixture
def other_origin():
    with FakePlatform() as running:
        yield running


@pytest.mark.parametrize(
    "status, method, same_origin, followed_as",
    [
        pytest.param(307, "post", False, None, id="307-elsewhere-keeps-the-password-home"),
        pytest.param(308, "post", False, None, id="308-elsewhere"),
        pytest.param(302, "get", False, None, id="302-elsewhere"),
        pytest.param(307, "post", True, ("POST", b'{"password": "secret"}'), id="307-same-origin"),
        pytest.param(303, "post", True, ("GET", b""), id="303-same-origin-drops-the-body"),
    ],
)
def test_redirects_are_followed_only_within_the_origin(platform, other_origin, credentials, status, method,
                                                       same_origin, followed_as):
    target = platform if same_origin else other_origin
    for verb in ("GET", "POST"):
        target.route(verb, "/landed/", lambda request, params: {"landed": True}, auth=False)
    platform.script(method.upper(), "/auth/login/", Reply(status, {}, headers={"Location": target.url + "/landed/"}))
    request = http.HttpRequest(platform.url + "/auth/login/", data={"password": "secret"}, with_auth=True)

    result = getattr(request, method)()

    if followed_as is None:
        assert result == (status, {})
        assert other_origin.requests == []
    else:
        assert result == (200, {"landed": True})
        landed = platform.requests[-1]
        assert (landed.method, landed.path, landed.body) == (*followed_as[:1], "/landed/", followed_as[1])
        assert landed.header("Authorization") == "Token test-token"


@pytest.mark.parametrize(
    "reply",
    [
        pytest.param(Reply(200, {}, delay=5), id="silent"),
        pytest.param(Reply(200, {"padding": "x" * 200}, drip=0.05), id="dripping-headers"),
        pytest.param(Reply(200, {"padding": "x" * 200}, drip=0.05, drip_from="body"), id="dripping-body"),
    ],
)
@pytest.mark.parametrize("method", ["get", "post"])
def test_one_attempt_ends_at_its_deadline_and_is_sent_once(platform, monkeypatch, reply, method):
    monkeypatch.setattr(http, "CONNECT_TIMEOUT", 0.4)
    monkeypatch.setattr(http, "READ_TIMEOUT", 0.4)
    platform.script(method.upper(), "/echo/", reply)
    platform.route(method.upper(), "/echo/", lambda request, params: {}, auth=False)

    started = time.monotonic()
    with pytest.raises(http.HttpConnectionException, match=f"^{CONNECTION_ERROR}$"):
        getattr(http.HttpRequest(platform.url + "/echo/"), method)()

    assert time.monotonic() - started < 1.5
    assert len(platform.requests) == 1


@pytest.mark.parametrize(
    "size, chunked, fits",
    [
        pytest.param(1000, False, True, id="at-the-cap"),
        pytest.param(1001, False, False, id="declared-past-the-cap"),
        pytest.param(1000, True, True, id="chunked-at-the-cap"),
        pytest.param(5000, True, False, id="chunked-past-the-cap"),
    ],
)
def test_a_reply_body_is_capped(platform, monkeypatch, size, chunked, fits):
    monkeypatch.setattr(http, "MAX_REPLY_BYTES", 1000)
    text = "x" * (size - 2)
    platform.script("GET", "/echo/", Reply(200, text, chunked=chunked), Reply(200, {"next": 1}))
    request = http.HttpRequest(platform.url + "/echo/")

    if fits:
        assert request.get() == (200, text)
    else:
        with pytest.raises(http.HttpConnectionException, match=f"^{CONNECTION_ERROR}$"):
            request.get()
    # The connection is left clean for the next request.
    assert request.get() == (200, {"next": 1})


@pytest.mark.parametrize("retry", [False, True])
def test_conflicting_content_lengths_are_a_connection_failure(platform, pauses, retry_lines, retry):
    platform.script("GET", "/echo/", Reply(200, {"a": 1}, headers={"Content-Length": "3"}), Reply(200, {"ok": 1}))
    request = http.HttpRequest(platform.url + "/echo/", retry=retry)

    if retry:
        assert request.get() == (200, {"ok": 1})
        assert retry_lines == [f"couldn't reach the platform at {platform.url}",
                               "connection error. Retrying in 5 seconds..."]
    else:
        with pytest.raises(http.HttpConnectionException) as raised:
            request.get()
        assert isinstance(raised.value.__context__, urllib3.exceptions.HTTPError)


class Interrupting:
    def __init__(self):
        self.calls = 0

    def request(self, *args, **kwargs):
        self.calls += 1
        raise KeyboardInterrupt


@pytest.mark.parametrize("where", ["in-flight", "in-pause"])
def test_ctrl_c_stops_the_retry_loop(platform, retry_lines, monkeypatch, where):
    request = http.HttpRequest(platform.url + "/echo/", retry=True)
    if where == "in-flight":
        request.pool_manager = Interrupting()
    else:
        platform.script("POST", "/echo/", Reply(drop=True))

        def interrupted(seconds):
            raise KeyboardInterrupt

        monkeypatch.setattr(http, "time", types.SimpleNamespace(sleep=interrupted))

    with pytest.raises(KeyboardInterrupt):
        request.post()

    if where == "in-flight":
        assert request.pool_manager.calls == 1
        assert retry_lines == []
    else:
        assert retry_lines == [f"couldn't reach the platform at {platform.url}",
                               "connection error. Retrying in 5 seconds..."]


def test_same_object_sends_the_same_request_again(platform):
    request = http.HttpRequest(platform.url + "/echo/", data={"n": 1})
    request.post()
    request.post()

    first, second = platform.requests
    assert (first.target, first.body) == (second.target, second.body) == ("/echo/", json.dumps({"n": 1}).encode())


@pytest.fixture
def silent_server():
    """A server that accepts connections and never answers."""
    import socket
    import threading

    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    accepted = []
    stop = threading.Event()

    def accept():
        listener.settimeout(0.05)
        while not stop.is_set():
            try:
                accepted.append(listener.accept()[0])
            except OSError:
                pass

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{listener.getsockname()[1]}"
    stop.set()
    thread.join()
    for connection in accepted:
        connection.close()
    listener.close()


class StopRetrying(BaseException):
    pass


@pytest.mark.parametrize("where", ["closed-port", "silent-server"])
def test_an_unreachable_platform_is_named_once_before_the_retries(silent_server, closed_port, retry_lines,
                                                                  monkeypatch, where):
    monkeypatch.setattr(http, "CONNECT_TIMEOUT", 0.1)
    monkeypatch.setattr(http, "READ_TIMEOUT", 0.1)
    address = silent_server if where == "silent-server" else f"http://127.0.0.1:{closed_port}"
    pauses = []

    def sleep(seconds):
        pauses.append(seconds)
        if len(pauses) == 3:
            raise StopRetrying

    monkeypatch.setattr(http, "time", types.SimpleNamespace(sleep=sleep))
    request = http.HttpRequest(address + "/api/v1/machines/?token=secret-token&x=1", retry=True)

    with pytest.raises(StopRetrying):
        request.get()

    assert retry_lines == [f"couldn't reach the platform at {address}"] + \
        ["connection error. Retrying in 5 seconds..."] * 3
    assert pauses == [5, 5, 5]


@pytest.mark.parametrize("url, address", [
    ("https://Platform.Example:8443/api/?token=t", "https://platform.example:8443"),
    ("https://platform.example/api/v1/", "https://platform.example:443"),
    ("http://user:secret@platform.example/api/", "http://platform.example:80"),
])
def test_the_unreachable_address_keeps_only_scheme_host_and_port(retry_lines, monkeypatch, url, address):
    def refuse(*args, **kwargs):
        raise urllib3.exceptions.NewConnectionError(None, "refused")

    monkeypatch.setattr(http, "time", types.SimpleNamespace(sleep=lambda seconds: (_ for _ in ()).throw(StopRetrying)))
    request = http.HttpRequest(url, retry=True)
    request.pool_manager = types.SimpleNamespace(request=refuse)

    with pytest.raises(StopRetrying):
        request.get()

    assert retry_lines == [f"couldn't reach the platform at {address}",
                           "connection error. Retrying in 5 seconds..."]


def _native_threads_now():
    """The process's threads that Python did not start."""
    import os
    import threading
    return len(os.listdir("/proc/self/task")) - threading.active_count()


def test_attempts_in_flight_share_one_deadline_watch_and_the_nearest_deadline_fires_first(platform, monkeypatch):
    """A long deadline armed first holds back no shorter one armed after it,
    and the attempts in flight start no thread each for their deadlines."""
    import threading

    # Every deadline here is far apart from the others and from the server's
    # silence, so a loaded machine (or a sanitizer) moves none past another.
    platform.script("GET", "/echo/", *[Reply(200, {}, delay=9) for _ in range(9)])
    outcomes = {}

    def attempt(name):
        started = time.monotonic()
        try:
            http.HttpRequest(platform.url + "/echo/").get()
            outcomes[name] = ("answered", time.monotonic() - started)
        except http.HttpConnectionException:
            outcomes[name] = ("cut", time.monotonic() - started)

    # The first request's deadline is the whole time the server stays silent.
    monkeypatch.setattr(http, "CONNECT_TIMEOUT", 5.0)
    monkeypatch.setattr(http, "READ_TIMEOUT", 5.0)
    http.HttpRequest  # the watch, if any, starts with the first attempt
    base = _native_threads_now()
    long = threading.Thread(target=attempt, args=("long",))
    long.start()
    wait_for(lambda: len(platform.requests) >= 1, "the long attempt's request", timeout=30)
    monkeypatch.setattr(http, "CONNECT_TIMEOUT", 1.0)
    monkeypatch.setattr(http, "READ_TIMEOUT", 1.0)
    short = [threading.Thread(target=attempt, args=(f"short-{i}",)) for i in range(8)]
    for thread in short:
        thread.start()
    # All of them in flight; on a loaded machine a short one may be cut
    # before the server sees it, and then the others are still in flight.
    wait_for(lambda: len(platform.requests) >= 9 or len(outcomes) > 0, "the short attempts' requests", timeout=30)
    # One watch for every attempt in flight.
    assert _native_threads_now() <= base + 1
    for thread in short:
        thread.join(30)

    assert {name: kind for name, (kind, _) in outcomes.items() if name != "long"} == {
        f"short-{i}": "cut" for i in range(8)}
    assert "long" not in outcomes, "the long deadline fired with the short ones"
    assert max(seconds for name, (_, seconds) in outcomes.items()) < 4.5
    long.join(30)
    assert outcomes["long"][0] == "cut"


def test_a_forked_child_cuts_its_attempts_at_their_deadline(platform, monkeypatch):
    """The deadline watch of the parent does not exist in a forked child:
    the child's attempts are watched all the same."""
    import os
    import signal

    monkeypatch.setattr(http, "CONNECT_TIMEOUT", 0.3)
    monkeypatch.setattr(http, "READ_TIMEOUT", 0.3)
    platform.script("GET", "/echo/", Reply(200, {}, delay=6), Reply(200, {}, delay=6))
    with pytest.raises(http.HttpConnectionException):
        http.HttpRequest(platform.url + "/echo/").get()

    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            started = time.monotonic()
            try:
                http.HttpRequest(platform.url + "/echo/").get()
            except http.HttpConnectionException:
                code = 0 if time.monotonic() - started < 5 else 2
        finally:
            os._exit(code)
    until = time.monotonic() + 30
    while time.monotonic() < until:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        time.sleep(0.05)
    else:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        pytest.fail("the child's attempt was never cut")
    assert os.waitstatus_to_exitcode(status) == 0
