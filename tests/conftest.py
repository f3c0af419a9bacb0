import os
import shutil
import subprocess
import sys

_here = os.path.dirname(os.path.abspath(__file__))
# Shared fakes import as `fakes.<name>`.
sys.path.insert(0, _here)

import pytest

from fakes.credentials import Credentials

pytest_plugins = ["hang_backstop"]

# Tesseract's command line, the tests' reference reader, runs OpenMP teams
# whose threads spin while they wait: eight reads at once took nine minutes
# on a busy machine instead of a second. One thread each; zimra's own reader
# runs its regions on the calling thread whatever the limit.
os.environ.setdefault("OMP_THREAD_LIMIT", "1")


def pytest_configure(config):
    # A shell that starts a job in the background without job control (a
    # script's `command &`) leaves SIGINT ignored, and a child inherits that:
    # the tests that stand for a user's Ctrl-C would send it to a child that
    # ignores it. With Python's handler here, every child starts with the
    # default disposition, as it does from a terminal.
    import signal
    if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)
    config.addinivalue_line(
        "markers",
        "not_under_sanitizer(*kinds, reason): skip the test in a run under one of these "
        "sanitizers (ZIMRA_SANITIZER, set by scripts/sanitize-tests: address or thread)")
    config.addinivalue_line(
        "markers", "long: a test of minutes (a whole suite in a child pytest); run side by side with "
                   "pytest-xdist, each starts first on a worker of its own")


@pytest.hookimpl(optionalhook=True)
def pytest_xdist_auto_num_workers(config):
    # The processors this process may use (taskset, a container's CPU set),
    # where xdist would count the machine's cores, as far as the memory goes.
    from fakes.memory import workers_for

    return workers_for(len(os.sched_getaffinity(0)))


def pytest_collection_modifyitems(config, items):
    # pytest-xdist's worksteal hands each worker an even, contiguous share of
    # the collection to begin with: a long test at the head of each share
    # starts at once, where one late in a share would run on alone at the end
    # of the run (ordered alike in every worker, as xdist asks).
    workers = getattr(config, "workerinput", {}).get("workercount")
    long = [item for item in items if item.get_closest_marker("long")]
    if not workers or not long:
        return
    rest = [item for item in items if not item.get_closest_marker("long")]
    ordered = []
    for share in range(workers):
        start, end = len(rest) * share // workers, len(rest) * (share + 1) // workers
        ordered += long[share::workers] + rest[start:end]
    items[:] = ordered


def pytest_runtest_setup(item):
    running = os.environ.get("ZIMRA_SANITIZER")
    if not running:
        return
    for mark in item.iter_markers("not_under_sanitizer"):
        if running in mark.args:
            pytest.skip(f"not under the {running} sanitizer: {mark.kwargs['reason']}")


def _forget_database_session():
    # The local database session keeps a connection to the file of the root
    # it first saw; drop it whenever the root changes.
    config = sys.modules.get("zimra.__internal.data.persistance.config")
    if config is not None:
        config.session.remove()


@pytest.fixture(autouse=True)
def _isolated_zimra_home(tmp_path_factory, monkeypatch):
    """No test touches the real home: the system folder and the local
    database live in a fresh folder unless a test points ZIMRA_HOME
    elsewhere."""
    monkeypatch.setenv("ZIMRA_HOME", str(tmp_path_factory.mktemp("home")))
    yield
    _forget_database_session()


@pytest.fixture
def home(tmp_path, monkeypatch):
    """tmp_path as the root of the system folder and the local database."""
    monkeypatch.setenv("ZIMRA_HOME", str(tmp_path))
    _forget_database_session()
    yield tmp_path
    _forget_database_session()


@pytest.fixture
def socket_folder():
    """A fresh folder for Unix sockets, removed after the test. A socket's
    address holds at most 107 bytes, less than a temporary folder's path may
    take (TMPDIR a few folders deep): this one is under /tmp, whatever TMPDIR
    says."""
    import pathlib
    import tempfile

    folder = tempfile.mkdtemp(prefix="zimra-", dir="/tmp")
    yield pathlib.Path(folder)
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture
def closed_port():
    """A port on 127.0.0.1 that refuses connections throughout the test, and
    that no other process (a test running beside this one) takes meanwhile."""
    from fakes.platform import unlistened_socket

    with unlistened_socket() as held:
        yield held.getsockname()[1]


@pytest.fixture
def sign_in(monkeypatch):
    """sign_in(module, **options) stands one Credentials in for the account
    store and the credential store that `module` sees, and returns it."""

    def install(module, **options):
        fake = Credentials(**options)
        monkeypatch.setattr(module, "accounts", fake)
        monkeypatch.setattr(module, "authentication", fake)
        return fake

    return install


@pytest.fixture
def default_loop():
    """A fresh default event loop of the main thread, as a new process has:
    code that takes `asyncio.get_event_loop()` finds it even after a test
    that ran `asyncio.run`, which leaves no default loop behind."""
    import asyncio

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    yield loop
    loop.close()
    # A fresh policy, as a new process has: the next get_event_loop() makes
    # a loop again instead of refusing after an explicit set_event_loop(None).
    asyncio.set_event_loop_policy(None)


@pytest.fixture
def agent_loop():
    """A fresh default loop, re-entrant like the one the machine agent runs
    on: importing the agent patches the loop process-wide, so only tests
    that run in the agent's own pytest process use this."""
    import asyncio

    from zimra.__internal.connectors import machines  # noqa: F401

    old = asyncio.get_event_loop()
    if not old.is_running():
        old.close()
    asyncio.set_event_loop(None)
    fresh = asyncio.get_event_loop()
    yield fresh
    # What a test left running (a client's receiving task, a session's
    # work) is cancelled and given a few turns to end, as asyncio.run()
    # would: closed with them pending, their coroutines would be dropped
    # unstarted and reported as never awaited in some later test.
    pending = [task for task in asyncio.all_tasks(fresh) if not task.done()]
    for task in pending:
        task.cancel()
    if pending and not fresh.is_closed():
        fresh.run_until_complete(asyncio.wait(pending, timeout=5))
    fresh.close()
    asyncio.set_event_loop(None)


@pytest.fixture
def mount():
    """mount(folder, kind) makes `folder` a mount point: a tmpfs (of `size`,
    4m unless given), or a bind mount of the folder onto itself (one file
    system). Skips the test where
    this process cannot mount (CI runs the tests as root)."""
    mounted = []

    def make(folder, kind, size="4m"):
        folder = str(folder)
        os.makedirs(folder, exist_ok=True)
        if os.geteuid() != 0 or shutil.which("mount") is None:
            pytest.skip("mounting a file system needs root")
        argv = (["mount", "-t", "tmpfs", "-o", f"size={size}", "zimra-test", folder] if kind == "tmpfs"
                else ["mount", "--bind", folder, folder])
        done = subprocess.run(argv, capture_output=True, text=True)
        if done.returncode != 0:
            pytest.skip(f"this process cannot mount: {done.stderr.strip()}")
        mounted.append(folder)

    yield make
    for folder in reversed(mounted):
        subprocess.run(["umount", "-l", folder], capture_output=True)
