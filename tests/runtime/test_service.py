"""Service threads and the process's exit (service.hpp): no thread of ours
takes the GIL back once the interpreter finalizes, the exit never waits long
for one, and a forked child starts without its parent's threads."""
import os
import subprocess
import sys
import time

import pytest

from fakes.processes import package_root
from zimra import _runtime_probe as probe

# An object that __main__ drops while the interpreter finalizes, taking its
# time about it: a thread that wakes meanwhile asks for the GIL then.
SLOW_SHUTDOWN = r"""
import time


class Slow:
    def __del__(self):
        time.sleep(1.5)


slow = Slow()
"""

def run_child(code):
    env = dict(os.environ, PYTHONPATH=package_root())
    return subprocess.run([sys.executable, "-c", code], env=env, text=True, capture_output=True, timeout=60)


@pytest.mark.parametrize(
    "start",
    [
        # A Python thread asleep in native code without the GIL.
        pytest.param("threading.Thread(target=probe.sleep_without_gil, args=(1.0,), daemon=True).start()",
                     id="python-thread-without-gil"),
        # A service thread that ignores the stop and then wants the GIL.
        pytest.param("probe.start_service(1.0, False, lambda: print('late', flush=True))",
                     id="service-ignoring-stop"),
        pytest.param("probe.start_service(1.0, True, lambda: print('late', flush=True))",
                     id="service-heeding-stop"),
    ],
)
@pytest.mark.parametrize("shutdown", ["", SLOW_SHUTDOWN], ids=["quick", "slow"])
def test_a_program_leaving_while_our_threads_sleep_exits_cleanly(start, shutdown):
    done = run_child(f"import threading\nfrom zimra import _runtime_probe as probe\n{start}\n"
                     f"print('leaving', flush=True)\n{shutdown}")
    assert done.returncode == 0, done.stderr
    # A thread that woke before the exit began had the GIL as usual.
    assert done.stdout.split()[0] == "leaving"


def test_the_exit_does_not_wait_for_a_service_thread_that_runs_on():
    started = time.monotonic()
    done = run_child("from zimra import _runtime_probe as probe\n"
                     "probe.start_service(3600, False, lambda: None)\n")
    assert done.returncode == 0, done.stderr
    assert time.monotonic() - started < 50


def test_a_stopped_service_thread_ends_without_calling_back():
    calls = []
    index = probe.start_service(3600, True, lambda: calls.append(1))
    assert "probe" in probe.service_threads()
    probe.stop_service(index)
    deadline = time.monotonic() + 30
    while not probe.service_ended(index) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert probe.service_ended(index) and calls == []


def test_a_service_thread_that_wants_the_gil_gets_it_while_the_program_runs():
    calls = []
    index = probe.start_service(0, False, lambda: calls.append(1))
    deadline = time.monotonic() + 30
    while not probe.service_ended(index) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert calls == [1]


def test_a_forked_child_has_none_of_its_parents_service_threads():
    index = probe.start_service(3600, True, lambda: None)
    try:
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:  # the child reports, starts one of its own, and leaves
            try:
                before = probe.service_threads()
                own = probe.start_service(0, False, lambda: None)
                while not probe.service_ended(own):
                    time.sleep(0.01)
                os.write(write, repr(before).encode())
            finally:
                os._exit(0)
        os.close(write)
        with os.fdopen(read) as reported:
            seen = reported.read()
        os.waitpid(pid, 0)
        assert seen == "[]"
        assert "probe" in probe.service_threads()
    finally:
        probe.stop_service(index)
