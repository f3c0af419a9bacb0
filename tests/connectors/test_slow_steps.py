"""The agent suite's slow-step check: a step that holds the loop, by CPU
work or by waiting on the loop's thread, is reported; a quick step is not,
however loaded the machine.

Each case runs in a child interpreter that makes its own load: busy
processes pinned to the one processor the child and its threads run on, so
the load is the test's, bounded, and the same on a machine of any size.
"""
import json
import os

import pytest

from fakes.processes import run_python

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The check's limit here, and how long a faulty step holds the loop: twice
# the limit in CPU time or in waiting, whatever the load stretches it to.
LIMIT = 0.05
FAULT = 0.1
# Busy processes sharing the child's processor: each thread of the child
# gets about a thirteenth of it, so a quick step's 10 ms of work take well
# past the limit in wall time.
BUSY = 12

CHILD = r"""
import asyncio, json, os, sys, threading, time
import nest_asyncio
from fakes import slow_steps

case, busy = sys.argv[1], int(sys.argv[2])
LIMIT, FAULT = float(sys.argv[3]), float(sys.argv[4])
# Every step of this loop is the one under test; which steps are the
# package's is another test's concern.
slow_steps.step_is_ours = lambda handle: True

cpu = {min(os.sched_getaffinity(0))}
os.sched_setaffinity(0, cpu)
hogs = []
for _ in range(busy):
    pid = os.fork()
    if pid == 0:
        os.sched_setaffinity(0, cpu)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            pass
        os._exit(0)
    hogs.append(pid)


def burn(seconds):
    # CPU time, not wall time: the load stretches the wall time of the same work.
    until = time.thread_time() + seconds
    while time.thread_time() < until:
        pass


stop = threading.Event()
held = threading.Lock()
waiting = threading.Event()


def hold_lock():
    # Held for FAULT from the moment the step waits, however slow the
    # loaded child is to get there.
    with held:
        started.set()
        waiting.wait()
        time.sleep(FAULT)


# A builtin's loop holds the GIL throughout, like a native call that keeps
# it: about 8 ms of work, stretched by the load while the thread waits for
# the processor in the middle of it.
began = time.thread_time()
sum(range(100_000))
burst = int(100_000 * 0.008 / max(time.thread_time() - began, 1e-4))


def gil_bursts():
    started.set()
    while not stop.is_set():
        sum(range(burst))
        time.sleep(0.001)


started = threading.Event()
helper = {"lock": hold_lock, "gil": gil_bursts}.get(case)
if helper is not None:
    threading.Thread(target=helper, daemon=True).start()
    started.wait()


async def step():
    if case == "cpu":
        burn(FAULT)
    elif case == "sleep":
        time.sleep(FAULT)
    elif case == "lock":
        waiting.set()
        with held:
            pass
    else:
        burn(0.01)


async def steps():
    # Several quick steps, so that some of them meet a burst.
    if case in ("quick", "gil"):
        await asyncio.gather(*(step() for _ in range(5)))
    else:
        await step()


loop = asyncio.new_event_loop()
nest_asyncio.apply(loop)
with slow_steps.SlowSteps(loop, LIMIT) as report:
    loop.run_until_complete(steps())
stop.set()
loop.close()
for pid in hogs:
    os.kill(pid, 9)
    os.waitpid(pid, 0)
print(json.dumps(report.found))
"""


def found_in_child(case, busy):
    code = f"import sys; sys.path[:0] = [{TESTS!r}]; sys.argv[1:] = {[case, str(busy), str(LIMIT), str(FAULT)]!r}\n"
    return json.loads(run_python(code + CHILD).stdout)


@pytest.mark.parametrize("busy", [0, BUSY], ids=["quiet", "loaded"])
@pytest.mark.parametrize("case", ["cpu", "sleep", "lock"])
def test_a_step_that_holds_the_loop_is_reported(case, busy):
    [(handle, seconds)] = found_in_child(case, busy)
    assert handle.startswith("<Task") and FAULT * 0.9 <= seconds


@pytest.mark.parametrize("case", [
    "quick",  # the loop's thread waits for the processor
    "gil",  # ... and for the GIL, held by a thread that waits for the processor
])
def test_a_quick_step_on_a_loaded_machine_is_not_reported(case):
    assert found_in_child(case, BUSY) == []
