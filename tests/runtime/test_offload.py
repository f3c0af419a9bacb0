"""Work off the event loop: C++ on the runtime's worker threads, its result
handed back on the loop through the loop's port."""
import asyncio
import errno
import os
import select
import sys

import pytest

from fakes.processes import run_python
from zimra import _runtime_probe as probe


def test_the_result_comes_back_on_the_loop_while_the_loop_runs_on():
    async def main():
        turns = 0

        async def count_turns():
            nonlocal turns
            while True:
                turns += 1
                await asyncio.sleep(0)

        counter = asyncio.ensure_future(count_turns())
        value = await probe.off_loop("done", seconds=0.2)
        counter.cancel()
        return value, turns

    value, turns = asyncio.run(main())

    assert value == "done"
    assert turns > 10  # the loop went on while the worker slept


def test_many_jobs_each_get_their_own_result():
    async def main():
        return await asyncio.gather(*(probe.off_loop(n) for n in range(2000)))

    assert asyncio.run(main()) == list(range(2000))


def test_a_failure_made_on_the_loop_reaches_the_awaiting_coroutine():
    async def main():
        await probe.off_loop(None, error_number=errno.ENOENT)

    with pytest.raises(FileNotFoundError):
        asyncio.run(main())


def test_a_cancelled_wait_leaves_the_late_result_unclaimed_and_the_loop_quiet(capsys):
    async def main():
        job = probe.off_loop("late", seconds=0.1)
        job.cancel()
        await asyncio.sleep(0.3)  # the worker finishes meanwhile
        return job.cancelled()

    loop = asyncio.new_event_loop()
    errors = []
    loop.set_exception_handler(lambda loop, context: errors.append(context))
    try:
        assert loop.run_until_complete(main())
    finally:
        loop.close()
    assert errors == []


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="counts descriptors through /proc")
def test_each_loop_s_port_closes_with_its_loop_even_with_work_still_running():
    done = run_python(
        """
import asyncio, gc, os
from zimra import _runtime_probe as probe
gc.disable()

async def quick():
    return await probe.off_loop(1)

async def left_running():
    probe.off_loop(2, seconds=0.2)  # nobody waits for it

asyncio.run(quick())  # the worker threads start
before = len(os.listdir("/proc/self/fd"))
for _ in range(20):
    asyncio.run(quick())
    asyncio.run(left_running())
after = len(os.listdir("/proc/self/fd"))
import time
time.sleep(0.5)  # the abandoned jobs end after their loops
print(after - before)
"""
    )
    assert done.stdout.strip() == "0"


def test_objects_the_work_keeps_alive_are_released_on_the_loop_s_thread():
    done = run_python(
        """
import asyncio, threading
from zimra import _runtime_probe as probe

released = []

class Kept:
    def __del__(self):
        released.append(threading.current_thread() is threading.main_thread())

async def main():
    for _ in range(50):
        await probe.off_loop_keeping(Kept())

asyncio.run(main())
print(len(released), all(released))
"""
    )
    assert done.stdout.split() == ["50", "True"]


def test_work_for_a_thread_of_ours_runs_on_a_worker_with_no_loop_at_all():
    """No event loop exists: the job runs all the same, on a worker thread,
    without the GIL."""
    read_end, write_end = os.pipe()
    try:
        probe.off_thread(write_end)
        ready, _, _ = select.select([read_end], [], [], 30)
        assert ready and os.read(read_end, 1) == b"w"
    finally:
        os.close(read_end)
        os.close(write_end)
