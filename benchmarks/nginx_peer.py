"""nginx as the file server of the download benchmarks.

A Python file server tops out at a few thousand requests a second and would
measure itself; nginx (Debian package nginx-light) serves a folder from
127.0.0.1 at the speed of the machine. It runs with a configuration of its
own: port, pid file, temporary and log paths all live in a temporary folder,
and it is stopped by its pid.

    with Nginx(folder) as server:      # None from find_nginx(): not installed
        url = server.url("/big.bin")

    certificate = make_certificate(folder)   # HTTPS (and HTTP/2 by ALPN)
    with Nginx(folder, tls=certificate) as server: ...
"""
import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import time

# Four workers, each with its own listening socket (reuseport): the kernel
# spreads new connections over them. With one shared socket and
# multi_accept, the worker that wakes first takes a whole burst, and a file
# fetched over four connections at once was encrypted by a single process.
# The kernel spreads them by a hash, so two of four connections still share
# a worker now and then: behind the delaying relay, each of its processes
# has a server of one worker instead (see `workers`).
CONFIGURATION = """\
worker_processes {workers};
daemon off;
pid {state}/nginx.pid;
error_log {state}/error.log warn;
{user}
events {{
    worker_connections 4096;
    multi_accept on;
}}
http {{
    access_log off;
    default_type application/octet-stream;
    sendfile on;
    tcp_nopush on;
    tcp_nodelay on;
    keepalive_requests 1000000;
    keepalive_timeout 60s;
    client_body_temp_path {state}/body;
    proxy_temp_path {state}/proxy;
    fastcgi_temp_path {state}/fastcgi;
    uwsgi_temp_path {state}/uwsgi;
    scgi_temp_path {state}/scgi;
    server {{
        listen 127.0.0.1:{port} backlog=4096 reuseport{listen_tls};{tls}
        root {root};
    }}
}}
"""


# What cloud storage offers: TLS 1.2 and 1.3, HTTP/2 to clients that ask for
# it, sessions a client may resume, at any of its servers: the servers of one
# certificate share their session ticket keys.
TLS = """
        ssl_certificate {certificate};
        ssl_certificate_key {key};
        ssl_protocols TLSv1.2 TLSv1.3;
        ssl_session_cache shared:tls:10m;
        ssl_session_ticket_key {tickets};"""


def make_certificate(folder):
    """A self-signed certificate for 127.0.0.1 and its key, written in
    `folder`: (certificate path, key path). A client trusts the certificate
    file as its only authority."""
    certificate, key = os.path.join(folder, "peer.crt"), os.path.join(folder, "peer.key")
    with open(ticket_keys(certificate), "wb") as tickets:
        tickets.write(os.urandom(80))
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", key, "-out", certificate, "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return certificate, key


def ticket_keys(certificate):
    """The session ticket keys of the servers of `certificate`."""
    return os.path.join(os.path.dirname(certificate), "tickets.key")


def find_nginx():
    """The nginx program, or None. Debian installs it in /usr/sbin, which is
    not on every user's PATH."""
    found = shutil.which("nginx")
    if found is None and os.access("/usr/sbin/nginx", os.X_OK):
        found = "/usr/sbin/nginx"
    return found


def find_peers(*programs):
    """{program: its path or None} for the peer programs, and nginx's path or
    None; says what is missing and what stands in for it."""
    peers = {program: shutil.which(program) for program in programs}
    for program, found in peers.items():
        if found is None:
            print(f"{program} is not installed: its figures are skipped")
    nginx = find_nginx()
    if nginx is None:
        print("nginx is not installed: the Python file server serves instead (its figures measure the server)")
    return peers, nginx


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Nginx:
    def __init__(self, root, program=None, tls=None, workers=4):
        self.root = os.path.abspath(root)
        self.workers = workers
        self.program = program or find_nginx()
        self.tls = tls
        self.state = None
        self.port = None
        self.pid = None
        self._process = None

    @property
    def base_url(self):
        return f"{'https' if self.tls else 'http'}://127.0.0.1:{self.port}"

    def url(self, path):
        return self.base_url + path

    def start(self):
        self.state = tempfile.mkdtemp(prefix="zimra-bench-nginx-")
        for name in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
            os.makedirs(os.path.join(self.state, name))
        # A master started as root runs its workers as another user unless told.
        user = f"user {pwd.getpwuid(os.geteuid()).pw_name};" if os.geteuid() == 0 else ""
        configuration = os.path.join(self.state, "nginx.conf")
        for _ in range(5):  # the free port may be taken before nginx binds it
            self.port = free_port()
            with open(configuration, "w") as f:
                tls = (TLS.format(certificate=self.tls[0], key=self.tls[1], tickets=ticket_keys(self.tls[0]))
                       if self.tls else "")
                f.write(CONFIGURATION.format(workers=self.workers, state=self.state, user=user, port=self.port,
                                             root=self.root, listen_tls=" ssl http2" if self.tls else "", tls=tls))
            self._process = subprocess.Popen(
                [self.program, "-p", self.state, "-c", configuration, "-e", os.path.join(self.state, "error.log")],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if self._wait_until_listening():
                return self
            self._process.wait()
        raise RuntimeError("nginx did not start: " + self._error_log())

    def _wait_until_listening(self):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self._process.poll() is not None:
                return False
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    self.pid = self._read_pid()
                    if self.pid is not None:
                        return True
            except OSError:
                pass
            time.sleep(0.02)
        return False

    def _read_pid(self):
        # nginx creates the file before it writes the number and its newline:
        # a file read in between is empty, or holds part of the number.
        try:
            with open(os.path.join(self.state, "nginx.pid")) as f:
                text = f.read()
        except FileNotFoundError:
            return None
        return int(text) if text.endswith("\n") and text.strip().isdigit() else None

    def _error_log(self):
        try:
            with open(os.path.join(self.state, "error.log")) as f:
                return f.read()[-2000:]
        except OSError:
            return "(no error log)"

    def stop(self):
        if self.pid is not None:
            try:
                os.kill(self.pid, signal.SIGTERM)  # fast shutdown of the master and its workers
            except ProcessLookupError:
                pass
            self.pid = None
        if self._process is not None:
            try:
                self._process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
            self._process = None
        if self.state is not None:
            shutil.rmtree(self.state, ignore_errors=True)
            self.state = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
