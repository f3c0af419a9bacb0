"""A real Docker Engine for the container tests.

The session starts an engine of its own with scripts/dockerd-for-tests (its
socket and data in a temporary folder, no network for its containers) and
stops it at the end. Test images come from a static busybox imported as a
root file system, so no registry is ever asked. Where the engine cannot start
the engine tests are skipped with the reason; with ZIMRA_TEST_ENGINE=required
(CI) they fail instead.
"""

import importlib
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[3] / "scripts" / "dockerd-for-tests"
# Debian's client, the engine's own release.
CLIENT = "/usr/bin/docker"
BUSYBOX = "/bin/busybox"
APPLETS = ("sh", "sleep", "cat", "echo")
# An algorithm server stand-in: runs until stopped, and stops at once on
# SIGTERM (a plain `sleep` as PID 1 would ignore it).
SERVE = ["sh", "-c", "trap exit TERM; sleep 1000 & wait"]


def _unavailable(reason):
    if os.environ.get("ZIMRA_TEST_ENGINE") == "required":
        pytest.fail(f"the test engine is required here: {reason}", pytrace=False)
    pytest.skip(f"no test container engine: {reason}")


def _why_not_startable():
    if not sys.platform.startswith("linux"):
        return "the test engine runs on Linux only"
    if os.geteuid() != 0:
        return "starting an engine needs root"
    if shutil.which("dockerd") is None or not os.access(CLIENT, os.X_OK):
        return "Debian's docker.io is not installed (bash scripts/dockerd-for-tests install)"
    if not os.access(BUSYBOX, os.X_OK):
        return "busybox-static is not installed (bash scripts/dockerd-for-tests install)"
    if subprocess.run(["ldd", BUSYBOX], capture_output=True).returncode == 0:
        return f"{BUSYBOX} is not statically linked (install busybox-static)"
    return None


def _root_file_system(path):
    """A tarball of a root file system holding busybox and a few applets."""
    with tarfile.open(path, "w") as archive:
        archive.add(BUSYBOX, arcname="bin/busybox")
        for applet in APPLETS:
            link = tarfile.TarInfo(f"bin/{applet}")
            link.type = tarfile.SYMTYPE
            link.linkname = "busybox"
            archive.addfile(link)
        for folder in ("tmp", "data"):
            entry = tarfile.TarInfo(folder)
            entry.type = tarfile.DIRTYPE
            entry.mode = 0o1777
            archive.addfile(entry)


class Engine:
    def __init__(self, folder, host):
        import docker

        self.folder = Path(folder)
        self.host = host
        self.rootfs = self.folder / "rootfs.tar"
        _root_file_system(self.rootfs)
        self.bin = self.folder / "bin"
        self.bin.mkdir()
        (self.bin / "docker").symlink_to(CLIENT)
        self.config = self.folder / "config"
        self.config.mkdir()
        self.client = docker.DockerClient(base_url=host)

    def cli(self, *args, stdin=None):
        done = subprocess.run([CLIENT, *args], input=stdin, capture_output=True,
                              env=dict(os.environ, DOCKER_HOST=self.host), timeout=120)
        if done.returncode != 0:
            raise AssertionError(f"docker {' '.join(args)} failed: {done.stderr.decode()}")
        return done.stdout.decode().strip()

    def add_image(self, *tags, command=SERVE):
        """A new image (its own id) under `tags`, in that order; none leaves
        it untagged. Returns its id."""
        change = "CMD " + json.dumps(list(command))
        image_id = self.cli("import", "--change", change, str(self.rootfs), *tags[:1])
        for tag in tags[1:]:
            self.cli("tag", image_id, tag)
        return image_id

    def save(self, tag, path):
        self.cli("save", "-o", str(path), tag)

    def clear(self):
        for container in self.client.containers.list(all=True):
            container.remove(force=True)
        for image in self.client.images.list(all=True):
            try:
                self.client.images.remove(image.id, force=True)
            except Exception:
                pass  # went with an image removed before it


@pytest.fixture(scope="session")
def _session_engine():
    reason = _why_not_startable()
    if reason:
        _unavailable(reason)
    # Under /tmp whatever TMPDIR says: the engine's sockets (its own, its
    # containerd's beneath the folder) take addresses of at most 107 bytes.
    folder = tempfile.mkdtemp(prefix="zimra-engine-", dir="/tmp")
    started = subprocess.run(["bash", str(SCRIPT), "start", folder, str(os.getpid())],
                             capture_output=True, text=True, timeout=120)
    if started.returncode != 0:
        shutil.rmtree(folder, ignore_errors=True)
        _unavailable(started.stderr.strip() or f"exit status {started.returncode}")
    try:
        yield Engine(folder, started.stdout.strip())
    finally:
        subprocess.run(["bash", str(SCRIPT), "stop", folder], timeout=120)


@pytest.fixture
def engine(_session_engine, monkeypatch):
    """The test engine, empty, reached through the environment by both the
    client library and the `docker` program (Debian's, first on PATH)."""
    monkeypatch.setenv("DOCKER_HOST", _session_engine.host)
    monkeypatch.setenv("DOCKER_CONFIG", str(_session_engine.config))
    for name in ("DOCKER_CONTEXT", "DOCKER_TLS_VERIFY", "DOCKER_CERT_PATH", "DOCKER_API_VERSION"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("PATH", f"{_session_engine.bin}{os.pathsep}{os.environ.get('PATH', '')}")
    _session_engine.clear()
    yield _session_engine
    _session_engine.clear()


class Console:
    """Stands in for the console output module and keeps its lines."""

    def __init__(self):
        self.info_lines = []
        self.error_lines = []

    def info(self, text, start=""):
        self.info_lines.append(text)

    def error(self, text, start=""):
        self.error_lines.append(text)


@pytest.fixture
def console(monkeypatch):
    """The console lines that the image and container modules print."""
    lines = Console()
    for name in ("image", "container"):
        module = importlib.import_module(f"zimra.__internal.utils.docker.{name}")
        monkeypatch.setattr(module, "log", lines)
    return lines
