"""`zimra connect` in a child process against the fake platform (REST and
machine WebSocket), for end-to-end tests.

    environment = prepared_machine(tmp_path / "home", platform, socket)
    with connected(environment) as machine:
        wait_for(lambda: socket.connections >= 1, "the machine to connect")
        ...
    machine.output, machine.errors   # once the child has ended
"""
import contextlib
import os
import signal
import subprocess
import sys
import threading
import time
import types

from fakes.processes import package_root

RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "zimra_command.py")


def wait_for(condition, what, timeout=60.0):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("waited in vain for " + what)
        time.sleep(0.02)


def zimra(environment, *argv, input=None):
    """Runs one zimra command to its end; it must succeed."""
    done = subprocess.run([sys.executable, RUNNER, *argv], env=environment, capture_output=True, text=True,
                          timeout=120, input=input)
    assert done.returncode == 0 and "Traceback" not in done.stderr, done.stdout + done.stderr
    return done


def prepared_machine(home, platform, socket):
    """The environment of a machine set up for object detection and logged
    in to the fake platform, with its system folder below `home`."""
    home.mkdir()
    environment = dict(os.environ, PYTHONPATH=package_root(), ZIMRA_HOME=str(home), HOME=str(home),
                       PYTHONUNBUFFERED="1", ZIMRA_TEST_API_BASE_URL=platform.url,
                       ZIMRA_TEST_WS_API_BASE_URL=f"ws://127.0.0.1:{socket.port}")
    zimra(environment, "setup", "--version", "v1.0", input="1\n")
    zimra(environment, "login", "-u", "ada", "-p", "secret")
    return environment


@contextlib.contextmanager
def connected(environment, project_key="proj", drained=True, stop=signal.SIGINT, to_group=False):
    """`zimra connect` running; stopped on the way out with signal `stop`
    (Ctrl-C unless told), sent to the process or, with `to_group`, to its
    process group (its own, as a shell gives a job), and its output kept in
    `output` and `errors`, and the seconds from the stop to its end in
    `ended_after`. Its output is read as it comes, as a terminal would; with
    `drained` false nothing reads it before the stop, so a long run fills the
    pipe and the agent waits on it."""
    child = subprocess.Popen([sys.executable, RUNNER, "connect", "--project-key", project_key],
                             env=environment, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             process_group=0)
    machine = types.SimpleNamespace(child=child, output="", errors="", ended_after=None)
    readers = [Reader(child.stdout), Reader(child.stderr)] if drained else []
    try:
        yield machine
    finally:
        if child.poll() is None:
            if to_group:
                os.killpg(child.pid, stop)
            else:
                child.send_signal(stop)
        interrupted = time.monotonic()
        if drained:
            child.wait(timeout=60)
            machine.ended_after = time.monotonic() - interrupted
            machine.output, machine.errors = (reader.text() for reader in readers)
        else:
            machine.output, machine.errors = child.communicate(timeout=60)
            machine.ended_after = time.monotonic() - interrupted


class Reader:
    """Reads a child's stream to its end on a thread of its own."""

    def __init__(self, stream):
        self.stream, self.parts = stream, []
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        for part in iter(lambda: self.stream.read(4096), ""):
            self.parts.append(part)

    def text(self):
        self.thread.join(timeout=60)
        return "".join(self.parts)


def waits_on_its_output(child):
    """True while a thread of `child` is stuck in a write to a pipe that has
    no room (one its reader does not drain)."""
    for thread in os.listdir(f"/proc/{child.pid}/task"):
        try:
            with open(f"/proc/{child.pid}/task/{thread}/wchan") as where:
                if "pipe_write" in where.read():
                    return True
        except (FileNotFoundError, ProcessLookupError):
            pass  # the thread ended meanwhile
    return False
