"""A fake of the platform's REST service for tests.

It listens on 127.0.0.1 on a free port (or a port chosen by the test) and
serves from its own thread, because the client's HTTP calls block the event
loop of the thread that makes them. Every request is recorded, in arrival
order, with its method, raw path, query, headers (in wire order) and raw body.

Usage::

    with FakePlatform() as platform:
        # setitem, not setattr: the module computes the value on access, and
        # undoing a setattr would leave that moment's value behind for good.
        monkeypatch.setitem(connectors_config.__dict__, "API_BASE_URL", platform.url)
        ...
        assert platform.requests[0].header("Authorization") == "Token " + platform.token

Authentication: routes marked with a token check answer 401 {"error": "invalid
token"} unless the request carries "Authorization: Token <platform.token>".

Routes served by default (paths after ``platform.url``; ``{x}`` is one path
segment, percent-decoded before it reaches the handler; ``{x*}`` is the rest
of the path):

    GET  /versions/                                         no token
         -> platform.versions, {"on_maintenance", "python_package", "api"}
    POST /projects/{project_key}/machines/register/         body {"specifications": {...}}
         -> {"uuid": "machine-<n>"}; the machine is kept in platform.machines
    POST /projects/{project_key}/machines/{machine_uuid}/unregister/
         -> {} (404 {"error": ...} for an unknown machine)
    GET  /projects/{project_key}/machines/all/
         -> [{"uuid", "project_key", "specifications"}, ...]
    GET  /projects/{project_key}/machines/{machine_uuid}/
         -> {"uuid", "project_key", "specifications"} (404 {"error": ...} if unknown)
    POST /projects/{project_id}/training/sessions/{key}/experiments/{experiment_id}/started/
    POST .../experiments/{experiment_id}/stopped/
    POST .../experiments/{experiment_id}/finished/
    POST .../experiments/{experiment_id}/memory/out/       body {"content": {...}}
    POST .../experiments/{experiment_id}/metrics/update/   body {"content": {...}}
         -> {}
    POST /projects/{project_id}/inference/sessions/{key}/status/set/   body {"status": ...}
         -> {}; the status is kept in platform.inference_status[(project_id, key)]
    GET  /projects/{project_id}/datasets/image/{dataset}/manifest/
         -> {"task_id": "task-<n>"}; the task's replies are a copy of
            platform.task_replies, or by default one in-progress reply and then
            {"state": "SUCCESS", "result": <manifest file url>, "progress":
            {"percent": 100}, "complete": True}; the manifest file url is
            platform.manifest_url(project_id, dataset)
    GET  /tasks/{task_id}/
         -> the task's next reply; the last one repeats; 404 {"error": ...}
            for an unknown task
    POST /auth/login/                                        no token
         body {"username": text, "password": text}
         -> {"token": platform.token} when platform.users[username] == password,
            else 400 {"error": "invalid username or password"}
    GET  /users/profile/
         -> platform.profile, {"user_id": text, "plan_name": text, "error_logging": bool}
    POST /algorithms/{algorithm_name}/installation/         body {"version", "weights"}
         -> platform.algorithms[algorithm_name] without its "weights" mapping,
            plus "weights": the records of the tags asked for (see
            add_algorithm); 404 {"error": ...} for an unknown algorithm or tag

Files (algorithm images, code, weights, manifests, images) are not the API's
own: ``platform.add_file(name, content)`` puts them on the platform's file
host, a ``FileServer`` (fakes/files.py) started and stopped with the platform,
and returns their URL there.

Scripting: ``platform.script(method, path, *replies)`` queues replies for one
exact path (or a route pattern); they are used, in order, before the route's
own handler, after the token check. A reply is a ``Reply``, a JSON value (sent
with 200), or an int status (sent with {}). ``Reply`` can also send raw bytes,
an empty body, wait before answering, or drop the connection without an
answer. Task replies in ``platform.task_replies`` / ``platform.tasks[id]`` may
be dictionaries or ``Reply`` objects.

Extra routes: ``platform.route(method, pattern, handler, auth=True)``, where
``handler(request, params)`` returns a Reply, a JSON value, or an int status.
Routes added later take precedence over the defaults.
"""

import contextlib
import itertools
import json
import os
import re
import socket
import ssl
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote
from fakes.files import FileServer
from fakes.serving import ServedInThread

_NOTHING = object()


class Reply:
    """One scripted answer.

    body: a JSON value (None sends the JSON null). raw: bytes sent as they
    are. With neither, the body is empty. delay: seconds to wait before
    answering (cut short when the server stops). drop: close the connection
    without answering. headers: extra headers, sent before the Content-Length
    of the body (so a "Content-Length" here makes two). drip: seconds between
    single bytes of the reply, from its status line on, or from the body on
    with drip_from="body". chunked: the body in chunks, without a length.
    """

    def __init__(self, status=200, body=_NOTHING, *, raw=None, headers=None, delay=0.0, drop=False,
                 content_type="application/json", drip=0.0, drip_from="status", chunked=False):
        self.status = status
        self.body = body
        self.raw = raw
        self.headers = dict(headers or {})
        self.delay = delay
        self.drop = drop
        self.content_type = content_type
        self.drip = drip
        self.drip_from = drip_from
        self.chunked = chunked

    def payload(self):
        if self.raw is not None:
            return self.raw
        if self.body is _NOTHING:
            return b""
        return json.dumps(self.body).encode("utf-8")

    def __repr__(self):
        return f"Reply({self.status}, body={self.body!r}, raw={self.raw!r}, drop={self.drop})"


class RecordedRequest:
    def __init__(self, method, target, headers, body):
        self.method = method
        self.target = target
        self.path, _, self.query = target.partition("?")
        self.headers = headers  # list of (name, value) in wire order
        self.body = body
        self.time = time.monotonic()
        self.params = {}

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def header_names(self):
        return [key for key, _ in self.headers]

    def json(self):
        return json.loads(self.body.decode("utf-8"))

    def __repr__(self):
        return f"<{self.method} {self.target}>"


def _compile(pattern):
    parts = []
    for segment in re.split(r"(\{[a-z_]+\*?\})", pattern):
        match = re.fullmatch(r"\{([a-z_]+)(\*?)\}", segment)
        if match:
            parts.append(f"(?P<{match.group(1)}>{'.+' if match.group(2) else '[^/]+'})")
        else:
            parts.append(re.escape(segment))
    return re.compile("".join(parts) + r"\Z")


class _Route:
    def __init__(self, method, pattern, handler, auth):
        self.method = method.upper()
        self.pattern = pattern
        self.regex = _compile(pattern)
        self.handler = handler
        self.auth = auth

    def match(self, method, path):
        if method != self.method:
            return None
        found = self.regex.match(path)
        if not found:
            return None
        return {key: unquote(value) for key, value in found.groupdict().items()}


_EXPERIMENT = "/projects/{project_id}/training/sessions/{key}/experiments/{experiment_id}"


class FakePlatform(ServedInThread):
    def __init__(self, token="test-token", port=0, ssl_context=None, bound=None):
        """`bound`: a socket bound on 127.0.0.1 and not listening, on which
        the platform listens once started: its port refuses connections
        until then, and nothing else can take it meanwhile."""
        self.token = token
        self.port = port if bound is None else bound.getsockname()[1]
        self.bound = bound
        self.ssl_context = ssl_context
        self.versions = {"on_maintenance": False, "python_package": "1.0.0", "api": "v1.0"}
        self.users = {"ada": "secret"}
        self.profile = {"user_id": "user-1", "plan_name": "free", "error_logging": False}
        self.machines = {}  # uuid -> {"uuid", "project_key", "specifications"}
        self.inference_status = {}
        self.tasks = {}  # task_id -> list of replies; the last one repeats
        self.task_replies = None
        self.file_server = FileServer()
        self.algorithms = {}  # name -> installation record, "weights": {tag: record}
        self._requests = []
        self._scripts = {}
        self._routes = []
        self._lock = threading.Lock()
        self._arrived = threading.Condition(self._lock)
        self._counter = itertools.count(1)
        self._add_default_routes()

    # -- life ---------------------------------------------------------------

    def start(self):
        self.file_server.start()
        return super().start()

    def stop(self):
        super().stop()
        self.file_server.stop()

    def _make_server(self):
        platform = self

        class Handler(_Handler):
            pass

        Handler.platform = platform
        server = ThreadingHTTPServer(("127.0.0.1", self.port), Handler, bind_and_activate=False)
        server.daemon_threads = True
        server.allow_reuse_address = True
        if self.bound is None:
            server.server_bind()
        else:
            server.socket.close()
            server.socket = self.bound
            server.server_address = self.bound.getsockname()
        server.server_activate()
        if self.ssl_context is not None:
            server.socket = self.ssl_context.wrap_socket(server.socket, server_side=True)
        self.port = server.server_address[1]
        return server

    @property
    def url(self):
        scheme = "https" if self.ssl_context is not None else "http"
        return f"{scheme}://127.0.0.1:{self.port}"

    # -- recording ----------------------------------------------------------

    @property
    def requests(self):
        with self._lock:
            return list(self._requests)

    def forget_requests(self):
        """Drops the requests recorded so far, so that a long test keeps no history."""
        with self._lock:
            self._requests.clear()

    def requests_to(self, method, path):
        return [r for r in self.requests if r.method == method.upper() and r.path == path]

    def wait_for_requests(self, count, timeout=10.0):
        """Blocks until at least `count` requests arrived; returns them."""
        deadline = time.monotonic() + timeout
        with self._arrived:
            while len(self._requests) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"{len(self._requests)} of {count} requests arrived")
                self._arrived.wait(left)
            return list(self._requests)

    # -- scripting ----------------------------------------------------------

    def script(self, method, path, *replies):
        with self._lock:
            self._scripts.setdefault((method.upper(), path), []).extend(replies)

    def route(self, method, pattern, handler, auth=True):
        with self._lock:
            self._routes.insert(0, _Route(method, pattern, handler, auth))

    def add_file(self, name, content):
        """Serves `content` (bytes) on the file host; returns its URL."""
        self.file_server.add("/files/" + name, content)
        return self.file_url(name)

    def file_url(self, name):
        return self.file_server.url("/files/" + name)

    def manifest_url(self, project_id, dataset):
        return self.file_url(f"manifests/{project_id}/{dataset}/manifest.json")

    # -- dispatch (server threads) ------------------------------------------

    def _record(self, request):
        with self._arrived:
            self._requests.append(request)
            self._arrived.notify_all()

    def _take_script(self, method, path, route):
        with self._lock:
            for key in ((method, path), (method, route.pattern if route else None)):
                queue = self._scripts.get(key)
                if queue:
                    return queue.pop(0)
        return None

    def _find_route(self, method, path):
        with self._lock:
            routes = list(self._routes)
        for route in routes:
            params = route.match(method, path)
            if params is not None:
                return route, params
        return None, {}

    def _dispatch(self, request):
        route, params = self._find_route(request.method, request.path)
        request.params = params
        if route is not None and route.auth and request.header("Authorization") != f"Token {self.token}":
            return Reply(401, {"error": "invalid token"})
        scripted = self._take_script(request.method, request.path, route)
        if scripted is not None:
            return as_reply(scripted)
        if route is None:
            return Reply(404, {"error": "not found"})
        return as_reply(route.handler(request, params))

    # -- default routes -----------------------------------------------------

    def _add_default_routes(self):
        add = self.route
        # Added in reverse precedence: later routes are tried first.
        add("POST", "/algorithms/{algorithm_name}/installation/", self._algorithm_installation)
        add("GET", "/users/profile/", lambda r, p: self.profile)
        add("POST", "/auth/login/", self._login, auth=False)
        add("GET", "/tasks/{task_id}/", self._task)
        add("GET", "/projects/{project_id}/datasets/image/{dataset}/manifest/", self._manifest)
        add("POST", "/projects/{project_id}/inference/sessions/{key}/status/set/", self._inference_status)
        for notice in ("started", "stopped", "finished", "memory/out", "metrics/update"):
            add("POST", f"{_EXPERIMENT}/{notice}/", lambda r, p: {})
        add("GET", "/projects/{project_key}/machines/{machine_uuid}/", self._machine)
        add("GET", "/projects/{project_key}/machines/all/", self._all_machines)
        add("POST", "/projects/{project_key}/machines/{machine_uuid}/unregister/", self._unregister)
        add("POST", "/projects/{project_key}/machines/register/", self._register)
        add("GET", "/versions/", lambda r, p: self.versions, auth=False)

    def _register(self, request, params):
        body = request.json()
        uuid = f"machine-{next(self._counter)}"
        with self._lock:
            self.machines[uuid] = {"uuid": uuid, "project_key": params["project_key"],
                                   "specifications": body.get("specifications")}
        return {"uuid": uuid}

    def _unregister(self, request, params):
        with self._lock:
            machine = self.machines.get(params["machine_uuid"])
            if machine is None or machine["project_key"] != params["project_key"]:
                return Reply(404, {"error": "machine not found"})
            del self.machines[params["machine_uuid"]]
        return {}

    def _all_machines(self, request, params):
        with self._lock:
            return [m for m in self.machines.values() if m["project_key"] == params["project_key"]]

    def _machine(self, request, params):
        with self._lock:
            machine = self.machines.get(params["machine_uuid"])
        if machine is None or machine["project_key"] != params["project_key"]:
            return Reply(404, {"error": "machine not found"})
        return machine

    def _inference_status(self, request, params):
        with self._lock:
            self.inference_status[(params["project_id"], params["key"])] = request.json().get("status")
        return {}

    def _manifest(self, request, params):
        task_id = f"task-{next(self._counter)}"
        if self.task_replies is not None:
            replies = list(self.task_replies)
        else:
            replies = [
                {"state": "PROGRESS", "progress": {"percent": 40}, "complete": False},
                {"state": "SUCCESS", "result": self.manifest_url(params["project_id"], params["dataset"]),
                 "progress": {"percent": 100}, "complete": True},
            ]
        with self._lock:
            self.tasks[task_id] = replies
        return {"task_id": task_id}

    def _task(self, request, params):
        with self._lock:
            replies = self.tasks.get(params["task_id"])
            if not replies:
                return Reply(404, {"error": "task not found"})
            return replies.pop(0) if len(replies) > 1 else replies[0]

    def _login(self, request, params):
        try:
            body = request.json()
            username, password = body["username"], body["password"]
        except (ValueError, KeyError, TypeError):
            return Reply(400, {"username": ["this field is required."], "password": ["this field is required."]})
        if self.users.get(username) != password:
            return Reply(400, {"error": "invalid username or password"})
        return {"token": self.token}

    def add_algorithm(self, name, field="computer-vision", subfield="object-detection",
                      label_format="yolov8", image=None, code=None, weights=None, **fields):
        """Offers the algorithm `name` for installation: `image` and `code`
        (bytes) are served as its container image and code archive, and
        `weights` maps tags to the bytes of each weights file."""
        record = {"algorithm_name": name, "version": "latest", "field_path_name": field,
                  "subfield_path_name": subfield, "label_format": label_format,
                  "image_file_url": None, "image_name": None, "image_size": None,
                  "code_zip_url": None, "weights": {}}
        if image is not None:
            record.update(image_file_url=self.add_file(f"algorithms/{name}/image.tar", image),
                          image_name=f"zimra/{name}", image_size=len(image))
        if code is not None:
            record["code_zip_url"] = self.add_file(f"algorithms/{name}/code.zip", code)
        for tag, content in (weights or {}).items():
            record["weights"][tag] = {"tag": tag, "size": len(content),
                                      "file_url": self.add_file(f"algorithms/{name}/weights/{tag}", content)}
        record.update(fields)
        self.algorithms[name] = record
        return record

    def _algorithm_installation(self, request, params):
        record = self.algorithms.get(params["algorithm_name"])
        if record is None:
            return Reply(404, {"error": "algorithm not found"})
        asked = request.json().get("weights") or []
        missing = [tag for tag in asked if tag not in record["weights"]]
        if missing:
            return Reply(404, {"error": f"weights {missing[0]} not found"})
        return dict(record, weights=[record["weights"][tag] for tag in asked])


def as_reply(value):
    if isinstance(value, Reply):
        return value
    if isinstance(value, int) and not isinstance(value, bool):
        return Reply(value, {})
    return Reply(200, value)


class _Handler(BaseHTTPRequestHandler):
    platform = None
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def _handle(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        request = RecordedRequest(self.command, self.path, list(self.headers.items()), body)
        self.platform._record(request)
        try:
            reply = self.platform._dispatch(request)
        except Exception as error:  # a broken handler shows up in the test as a 500
            reply = Reply(500, {"error": f"fake platform: {error!r}"})
        if reply.delay and self.platform.stopping.wait(reply.delay):
            self.close_connection = True
            return
        if reply.drop:
            self.close_connection = True
            return
        payload = reply.payload()
        self.send_response(reply.status)
        if payload or reply.body is not _NOTHING:
            self.send_header("Content-Type", reply.content_type)
        for key, value in reply.headers.items():
            self.send_header(key, value)
        if reply.chunked:
            self.send_header("Transfer-Encoding", "chunked")
            step = 1024
            payload = b"".join(b"%x\r\n%s\r\n" % (len(payload[at:at + step]), payload[at:at + step])
                               for at in range(0, len(payload), step)) + b"0\r\n\r\n"
        else:
            self.send_header("Content-Length", str(len(payload)))
        if not reply.drip:
            self.end_headers()
            self.wfile.write(payload)
            return
        head = b"".join(self._headers_buffer) + b"\r\n"
        self._headers_buffer = []
        dripped = head + payload
        if reply.drip_from == "body":
            self.wfile.write(head)
            dripped = payload
        self.close_connection = True
        for at in range(len(dripped)):
            self.wfile.write(dripped[at:at + 1])
            self.wfile.flush()
            if self.platform.stopping.wait(reply.drip):
                return

    do_GET = _handle
    do_POST = _handle
    do_PUT = _handle
    do_DELETE = _handle
    do_PATCH = _handle


@contextlib.contextmanager
def fake_platform(**options):
    """`with fake_platform() as platform:` starts and stops a FakePlatform."""
    platform = FakePlatform(**options)
    with platform:
        yield platform


def unlistened_socket():
    """A socket bound to a port of 127.0.0.1 that the system chose, never
    listening: connections to the port are refused while it stays open, and
    no other socket can take the port meanwhile (it asks for no address
    reuse), as one could take a port found free and let go."""
    held = socket.socket()
    held.bind(("127.0.0.1", 0))
    return held


def self_signed_server_context(folder):
    """A TLS server context with a throwaway self-signed certificate for 127.0.0.1."""
    key, cert = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
         "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
        check=True, capture_output=True, timeout=60,
    )
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context
