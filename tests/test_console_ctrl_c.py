"""A Ctrl-C at any moment of a command's start, in a child process: the
command ends with status 130 and its cancelled line, shows no traceback,
and leaves nothing beside its output.

The moments come two ways: a table of delays from the moment the command
could first take a Ctrl-C (the runner holds SIGINT blocked until then, and
says when it holds it), and a Ctrl-C sent at a chosen step, an import or a
function's start (ZIMRA_TEST_CTRL_C_AT), for the places where a delay hits
only now and then."""
import os
import re
import select
import signal
import subprocess
import sys
import time

import pytest

from fakes.dataset_maker import make_dataset
from fakes.datasets import earlier_output, tree
from fakes.platform import FakePlatform, Reply, unlistened_socket
from fakes.processes import package_root

RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fakes", "zimra_command.py")
# Milliseconds: the command line loading, the platform's version asked for
# and the command's own start, on most machines.
DELAYS = range(0, 151, 6)
COMMANDS = {
    # A translation that outlasts the table.
    "translate": (["translate", "-i", "{dataset}", "-o", "{output}", "-f", "yolov8"],
                  ["dataset translation cancelled", "command cancelled"]),
    # The agent ends only with a Ctrl-C; the machine socket is a closed port.
    "connect": (["connect", "--project-key", "proj"], ["command cancelled", "disconnected"]),
    # The platform takes its time with the listing.
    "ls": (["ls", "machines", "--project-key", "proj"], ["command cancelled"]),
}


def plain(text):
    return re.sub("\x1b\\[[0-9;]*m", "", text)


def wait_for(condition, what, timeout=60):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, f"no {what} in time"
        time.sleep(0.001)


@pytest.fixture(scope="module")
def computer(tmp_path_factory):
    """A computer set up and logged in to a fake platform whose machine
    listing comes after ten seconds."""
    home = tmp_path_factory.mktemp("home")
    with FakePlatform() as platform, unlistened_socket() as machines:
        platform.versions["api"] = "v1"
        platform.route("GET", "/projects/{project_key}/machines/all/", lambda request, params: Reply(200, [], delay=10))
        environment = dict(os.environ, PYTHONPATH=package_root(), ZIMRA_HOME=str(home), HOME=str(home),
                           PYTHONUNBUFFERED="1", ZIMRA_TEST_API_BASE_URL=platform.url,
                           ZIMRA_TEST_WS_API_BASE_URL=f"ws://127.0.0.1:{machines.getsockname()[1]}")
        os.makedirs(home / ".zimra")
        done = subprocess.run([sys.executable, RUNNER, "login", "-u", "ada", "-p", "secret"], env=environment,
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stdout + done.stderr
        yield environment


@pytest.fixture(scope="module")
def dataset(tmp_path_factory):
    return make_dataset(tmp_path_factory.mktemp("dataset") / "dataset", per_split=400).path


def interrupted(environment, argv, after=None, at=None, stop=signal.SIGINT):
    """Runs zimra with `argv` and presses Ctrl-C (or sends `stop`) `after`
    seconds from the moment it could first take one, or presses Ctrl-C at the
    step `at` (see the runner's ZIMRA_TEST_CTRL_C_AT)."""
    environment = dict(environment)
    if at is not None:
        environment["ZIMRA_TEST_CTRL_C_AT"] = at
    held, told = os.pipe()
    environment["ZIMRA_TEST_HELD_FD"] = str(told)
    try:
        try:
            child = subprocess.Popen([sys.executable, RUNNER, *argv], env=environment, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, pass_fds=[told])
        finally:
            os.close(told)
        try:
            if after is not None:
                assert select.select([held], [], [], 60)[0] and os.read(held, 1) == b".", "Ctrl-C never held"
                time.sleep(after)
                assert child.poll() is None, "the command ended before the Ctrl-C"
                child.send_signal(stop)
            out, err = child.communicate(timeout=60)
        finally:
            child.kill()
    finally:
        os.close(held)
    return subprocess.CompletedProcess(child.args, child.returncode, plain(out), err)


def hidden_beside(output):
    return sorted(name for name in os.listdir(output.parent) if name.startswith("." + output.name + "."))


def run_cancelled(computer, dataset, tmp_path, command, stop=signal.SIGINT, **moment):
    """The command, interrupted at `moment` by `stop`; checks that it ended
    as cancelled and returns its last line."""
    argv, lines = COMMANDS[command]
    output = earlier_output(tmp_path / "out", {"train/labels/earlier.txt": "0 0.5 0.5 1.0 1.0"})
    before = tree(output)
    done = interrupted(computer, [word.format(dataset=dataset, output=output) for word in argv], stop=stop, **moment)
    assert "Traceback" not in done.stderr and "Exception ignored" not in done.stderr, done.stderr
    assert done.returncode == 128 + stop, (done.returncode, done.stdout + done.stderr)
    last = done.stdout.rstrip().splitlines()[-1]
    assert any(last.endswith("[zimra] " + line) for line in lines), done.stdout
    # What the translation began is removed, a large folder by a helper of
    # its own; the earlier output stays as it was.
    wait_for(lambda: hidden_beside(output) == [], "removal of what the command left")
    assert tree(output) == before
    return last


@pytest.mark.parametrize("command", sorted(COMMANDS))
@pytest.mark.parametrize("delay", DELAYS)
def test_a_ctrl_c_at_any_moment_of_the_start_ends_the_command_as_cancelled(computer, dataset, tmp_path, command,
                                                                           delay):
    run_cancelled(computer, dataset, tmp_path, command, after=delay / 1000)


# A service manager stops a worker with SIGTERM, and a closed terminal sends
# SIGHUP: either one, from the first moment, ends the command as a Ctrl-C
# does, with the status that names the signal.
@pytest.mark.parametrize("command, stop", [("connect", signal.SIGTERM), ("connect", signal.SIGHUP),
                                           ("ls", signal.SIGTERM), ("translate", signal.SIGTERM)],
                         ids=lambda value: value.name if isinstance(value, signal.Signals) else value)
@pytest.mark.parametrize("delay", range(0, 151, 15))
def test_a_stop_signal_at_any_moment_of_the_start_ends_the_command_as_cancelled(computer, dataset, tmp_path,
                                                                                command, stop, delay):
    run_cancelled(computer, dataset, tmp_path, command, stop=stop, after=delay / 1000)


@pytest.mark.parametrize("command, step, line", [
    # The console's colours, which the command line's log brings in as it
    # initialises.
    ("ls", "colorama", "command cancelled"),
    # The HTTP library, brought in for the platform's version.
    ("ls", "urllib3", "command cancelled"),
    ("translate", "zimra.__internal.controllers.dataset.setup", "dataset translation cancelled"),
    # The translation's event loop, being made.
    ("translate", "asyncio.base_events:BaseEventLoop.__init__", "dataset translation cancelled"),
    # The progress bar's and the configuration's libraries, imported on a
    # worker thread as the translation starts.
    ("translate", "tqdm", "dataset translation cancelled"),
    ("translate", "yaml", "dataset translation cancelled"),
    # The account database, opened as the command starts.
    ("connect", "sqlalchemy", "command cancelled"),
])
def test_a_ctrl_c_at_a_chosen_step_ends_the_command_as_cancelled(computer, dataset, tmp_path, command, step, line):
    last = run_cancelled(computer, dataset, tmp_path, command, at=step)
    assert last == "[zimra] " + line


# Between the translation's task being made and its first step: a Ctrl-C
# taken there cancels a task that never ran a line of its own, and the loop
# stops with that task's own callbacks still to run.
BETWEEN_START_AND_FIRST_STEP = """
import os, runpy, signal, sys
from zimra.__internal.controllers.dataset import setup as controller


class Translator(controller.DatasetTranslator):
    async def translate(self):
        await super().translate()
        assert self.task is not None and not self.task.done()
        os.kill(os.getpid(), signal.SIGINT)


controller.DatasetTranslator = Translator
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


def test_a_ctrl_c_before_the_translations_first_step_ends_it_as_cancelled(computer, dataset, tmp_path):
    output = earlier_output(tmp_path / "out", {"train/labels/earlier.txt": "0 0.5 0.5 1.0 1.0"})
    before = tree(output)
    argv = [word.format(dataset=dataset, output=output) for word in COMMANDS["translate"][0]]
    done = subprocess.run([sys.executable, "-c", BETWEEN_START_AND_FIRST_STEP, RUNNER, *argv], env=computer,
                          capture_output=True, text=True, timeout=60)
    assert (done.returncode, plain(done.stdout).splitlines()[-1:], done.stderr) == (
        130, ["[zimra] dataset translation cancelled"], ""), done.stdout + done.stderr
    wait_for(lambda: hidden_beside(output) == [], "removal of what the command left")
    assert tree(output) == before


# The translation's loop with nothing left to do but wait for its task: the
# signal is taken between the loop's waits, and nothing would wake it again.
WHILE_THE_LOOP_WAITS = """
import asyncio, os, runpy, signal, sys, threading, time
from zimra.__internal.controllers.dataset import setup as controller

LOOP_THREAD = threading.get_native_id()


def waiting():
    with open(f"/proc/self/task/{LOOP_THREAD}/wchan") as file:
        return file.read().startswith("do_epoll_wait")


def interrupt_once_the_loop_waits():
    deadline = time.monotonic() + 30
    while not waiting() and time.monotonic() < deadline:
        time.sleep(0.001)
    os.kill(os.getpid(), signal.SIGINT)


class Translator(controller.DatasetTranslator):
    async def translate(self):
        never = asyncio.get_running_loop().create_future()

        async def hang():
            await never

        self.translating, self.error = True, None
        self.task = asyncio.get_running_loop().create_task(hang())


real_run_until_complete = asyncio.BaseEventLoop.run_until_complete


def run_until_complete(self, future):
    if isinstance(future, asyncio.Task):
        threading.Thread(target=interrupt_once_the_loop_waits, daemon=True).start()
    return real_run_until_complete(self, future)


controller.DatasetTranslator = Translator
asyncio.BaseEventLoop.run_until_complete = run_until_complete
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


def test_a_ctrl_c_while_the_translations_loop_waits_with_nothing_to_do_ends_it(computer, dataset, tmp_path):
    argv = [word.format(dataset=dataset, output=tmp_path / "out") for word in COMMANDS["translate"][0]]
    try:
        done = subprocess.run([sys.executable, "-c", WHILE_THE_LOOP_WAITS, RUNNER, *argv], env=computer,
                              capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired as expired:
        pytest.fail(f"the command still waited a minute after its Ctrl-C: {expired.stdout!r} {expired.stderr!r}")
    assert (done.returncode, plain(done.stdout).splitlines()[-1:], done.stderr) == (
        130, ["[zimra] dataset translation cancelled"], ""), done.stdout + done.stderr
