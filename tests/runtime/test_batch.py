"""Native work off the event loop (batch.hpp): batches of jobs on worker
threads, awaited by a coroutine while the loop goes on."""
import asyncio
import textwrap

import pytest

from fakes.processes import run_python
from zimra import _runtime_probe as probe


@pytest.fixture(autouse=True)
def gate():
    probe.set_gate(False)
    yield
    probe.set_gate(True)  # nothing stays waiting after a failed test


def test_every_job_runs_once_across_the_threads_and_the_tick_runs_at_the_end():
    ran, ticks = asyncio.run(probe.run_jobs(1000, 8))
    assert ran == list(range(1000)) and ticks >= 1
    ran, ticks = asyncio.run(probe.run_jobs(0, 4))
    assert ran == [] and ticks >= 1


def test_the_loop_runs_while_the_jobs_run():
    # The jobs wait at a gate that only another task of the loop opens: the
    # batch ends only if the loop runs meanwhile (a child, so that a loop
    # held by the jobs fails the test by its time limit instead of hanging).
    done = run_python(textwrap.dedent("""
        import asyncio
        from zimra import _runtime_probe as probe

        async def open_gate():
            await asyncio.sleep(0)
            probe.set_gate(True)

        async def main():
            (ran, ticks), _ = await asyncio.gather(probe.run_jobs(16, 4, gated=True), open_gate())
            print(ran == list(range(16)))

        probe.set_gate(False)
        asyncio.run(main())
    """))
    assert done.stdout.split() == ["True"]


@pytest.mark.parametrize("threads", [1, 4])
def test_a_fault_found_by_a_job_starts_no_later_job(threads):
    ran, _ = asyncio.run(probe.run_jobs(100, threads, fault_at=10))
    assert ran[:11] == list(range(11))
    # Jobs already taken by the other threads still run; no later one starts.
    assert max(ran) < 10 + threads


def test_a_job_that_throws_ends_the_await_with_its_error():
    with pytest.raises(RuntimeError, match="job 5 broke"):
        asyncio.run(probe.run_jobs(100, 1, throw_at=5))
    assert probe.last_ran() == list(range(6))


def at_once(threads):
    """How many jobs of a batch on `threads` threads run at the same time: no
    more than the processors this process may use."""
    return min(threads, probe.usable_cpus())


def test_cancelling_the_await_stops_the_batch_once_its_running_jobs_end():
    async def scenario():
        task = asyncio.ensure_future(probe.run_jobs(1000, 4, gated=True))
        while probe.running_jobs() < at_once(4):
            await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return probe.running_jobs()

    assert asyncio.run(scenario()) == 0
    # Only the jobs running when it was cancelled ran at all.
    assert probe.last_ran() == list(range(at_once(4)))


def test_a_cancellation_asked_before_the_await_is_delivered_there_however_quick_the_batch():
    async def scenario():
        asyncio.current_task().cancel()
        try:
            await probe.run_jobs(0, 2)
        except asyncio.CancelledError:
            return "delivered"
        return "passed by"

    assert asyncio.run(scenario()) == "delivered"


def test_work_that_must_finish_finishes_before_the_cancellation_goes_on():
    async def scenario():
        task = asyncio.ensure_future(probe.run_jobs(2, 1, gated=True, finish_on_cancel=True))
        while probe.running_jobs() < 1:
            await asyncio.sleep(0)
        task.cancel()
        for _ in range(20):
            await asyncio.sleep(0)
        waited = not task.done()
        probe.set_gate(True)
        with pytest.raises(asyncio.CancelledError):
            await task
        return waited

    assert asyncio.run(scenario()) is True
    assert probe.last_ran() == [0, 1]


def test_a_dropped_await_leaves_no_job_running():
    async def scenario():
        coroutine = probe.run_jobs(1000, 4, gated=True)
        coroutine.send(None)  # started: the batch runs, the await waits
        while probe.running_jobs() < at_once(4):
            await asyncio.sleep(0)
        coroutine.close()
        return probe.running_jobs()

    assert asyncio.run(scenario()) == 0
    assert len(probe.last_ran()) == at_once(4)


def test_usable_processors_are_those_of_this_process():
    import os

    assert probe.usable_cpus() == len(os.sched_getaffinity(0))
