"""held_output in a child interpreter whose standard output is a small pipe:
threads write to it until it is full, then Ctrl-C (or a SIGTERM or SIGHUP,
which the child takes as a Ctrl-C)."""
import ctypes
import fcntl
import os
import re
import signal
import subprocess
import sys
import time

import pytest

from fakes.connect import waits_on_its_output, wait_for
from fakes.processes import package_root

SMALL_PIPE = 4096
LINES = 2000

# A worker thread writes numbered lines; the main thread either waits or
# writes too (then it is stuck on the stream's lock or in a write itself
# when the Ctrl-C comes). Ctrl-C ends the program with one more line.
# A command that serves until stopped takes a SIGTERM or SIGHUP as a Ctrl-C.
TAKES_STOP_SIGNALS = """
import signal

def stop(number, frame):
    raise KeyboardInterrupt

for number in (signal.SIGTERM, signal.SIGHUP):
    signal.signal(number, stop)
"""

CHILD = TAKES_STOP_SIGNALS + """
import sys, threading, time
from zimra.__internal.utils import held_output

held_output.guard(grace={grace})

def chatter(name):
    for number in range({lines}):
        print(f"{{name}} {{number}}", flush=True)

try:
    # A Ctrl-C may come while the start still waits for the thread, on a
    # loaded machine: it ends the program the same way.
    threading.Thread(target=chatter, args=("worker",), daemon=True).start()
    if {main_writes}:
        chatter("main")
    while True:
        time.sleep(0.01)
except KeyboardInterrupt:
    print("interrupted", flush=True)
    sys.exit(130)
"""


def numbered(output, name):
    # Two threads' lines may mix: print writes a line and its end apart.
    return [int(number) for number in re.findall(name + r" (\d+)", output)]


def started(grace, main_writes):
    code = CHILD.format(grace=grace, lines=LINES, main_writes=main_writes)
    child = subprocess.Popen([sys.executable, "-c", code], env=dict(os.environ, PYTHONPATH=package_root()),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    fcntl.fcntl(child.stdout.fileno(), fcntl.F_SETPIPE_SZ, SMALL_PIPE)
    wait_for(lambda: waits_on_its_output(child), "the output to fill")
    return child


STOPS = pytest.mark.parametrize("stop", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP],
                                ids=["Ctrl-C", "SIGTERM", "SIGHUP"])


@STOPS
@pytest.mark.parametrize("main_writes", [False, True], ids=["main thread idle", "main thread writing"])
def test_a_stop_gives_up_an_output_nobody_reads(main_writes, stop):
    child = started(grace=0.2, main_writes=main_writes)
    child.send_signal(stop)
    interrupted = time.monotonic()
    # Nobody reads meanwhile; the bound only leaves room for a loaded machine.
    child.wait(timeout=15)
    ended_after = time.monotonic() - interrupted
    output, errors = child.communicate(timeout=60)
    assert child.returncode == 130 and errors == "", errors
    assert ended_after < 15
    # What the pipe held stays, in order; the lines after it are dropped.
    worker, main = numbered(output, "worker"), numbered(output, "main")
    assert worker == list(range(len(worker))) and main == list(range(len(main)))
    assert 0 < len(worker) + len(main) < LINES


@pytest.mark.parametrize("main_writes", [False, True], ids=["main thread idle", "main thread writing"])
def test_an_output_read_after_the_ctrl_c_loses_nothing(main_writes):
    # A grace far longer than the reader takes to start, even on a loaded machine.
    child = started(grace=60, main_writes=main_writes)
    child.send_signal(signal.SIGINT)
    output, errors = child.communicate(timeout=60)
    assert child.returncode == 130 and errors == "", errors
    assert "interrupted" in output, output[-200:]
    for name in ("worker", "main"):
        lines = numbered(output, name)
        assert lines == list(range(len(lines)))


# The main thread waits on nothing that will ever come (an idle event loop's
# select has no end), beside a thread of its own that only waits too.
IDLE = TAKES_STOP_SIGNALS + """
import asyncio, selectors, sys, threading
from zimra import _runtime_probe as probe
from zimra.__internal.utils import held_output

held_output.guard()
beside = threading.Thread(target=threading.Event().wait, daemon=True)
beside.start()
print(beside.native_id, flush=True)
try:
    {wait}
except KeyboardInterrupt:
    print("interrupted", flush=True)
    sys.exit(130)
"""

# Each wait, with what the main thread's kernel wait is named while it sleeps
# there, before the Ctrl-C.
WAITS = {
    "event loop": ("asyncio.new_event_loop().run_forever()", ("epoll", "ep_poll")),
    "bare select": ("selectors.DefaultSelector().select()", ("epoll", "ep_poll")),
    # The wake meets the thread past its last check for signals, on its way
    # into a wait, which it then does not interrupt.
    "wake met before the wait": ("probe.wait_past_a_signal()", ("nanosleep",)),
}


def sleeping_in(pid, names):
    """True while the main thread of process `pid` sleeps in a kernel wait
    whose name holds one of `names`."""
    with open(f"/proc/{pid}/task/{pid}/wchan") as wchan:
        where = wchan.read()
    return any(name in where for name in names)


def tgkill(pid, thread, number):
    """Sends signal `number` to one thread of process `pid`."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.tgkill(pid, thread, number) != 0:
        raise OSError(ctypes.get_errno(), "tgkill")


@STOPS
@pytest.mark.parametrize("wait", WAITS)
def test_a_stop_taken_by_another_thread_still_ends_the_main_thread_wait(wait, stop):
    # The system hands a process's signal to any thread that does not block
    # it, when the main thread has another one pending; Python's handler
    # then runs there, writes to the wake-up descriptor that the guard reads,
    # and the main thread's wait goes on.
    child = subprocess.Popen([sys.executable, "-c", IDLE.format(wait=WAITS[wait][0])],
                             env=dict(os.environ, PYTHONPATH=package_root()),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        beside = int(child.stdout.readline())
        # Only once the main thread sleeps in its wait: an interrupt that
        # came before would be raised while it still ran Python code, which
        # checks for signals anyway.
        wait_for(lambda: sleeping_in(child.pid, WAITS[wait][1]), "the main thread to sleep in its wait")
        tgkill(child.pid, beside, stop)
        # The bound only leaves room for a loaded machine.
        output, errors = child.communicate(timeout=15)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 130 and errors == "", errors
    assert output == "interrupted\n"
