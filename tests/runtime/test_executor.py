"""The process's one executor: started on the first task, sized by the
processors the process may use, started anew in a forked child."""
import asyncio

import pytest

from fakes.processes import run_python
from zimra import _runtime_probe as probe


@pytest.mark.not_under_sanitizer(
    "address",
    reason="this compiler's AddressSanitizer runtime does not hold its allocator across a fork: a "
           "child forked while another thread (an executor thread just done with its job) is in the "
           "allocator finds its lock taken for good, and hangs in the sanitizer's own code")
def test_a_child_forked_after_the_executor_started_gets_an_executor_of_its_own():
    done = run_python(
        """
import asyncio, os
from zimra import _runtime_probe as probe

async def off_loop(value, seconds=0.0):
    return await probe.off_loop(value, seconds=seconds)

asyncio.run(off_loop(1))
threads = probe.executor_threads()
pid = os.fork()
if pid == 0:
    try:
        ok = probe.executor_threads() == 0  # the parent's threads are not here
        ok = ok and asyncio.run(off_loop("child", seconds=0.01)) == "child"
        ran, _ = asyncio.run(probe.run_jobs(100, 4))
        ok = ok and ran == list(range(100)) and probe.executor_threads() == threads
    except BaseException:
        ok = False
    os._exit(0 if ok else 1)
_, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status), asyncio.run(off_loop("parent")), threads == probe.usable_cpus())
"""
    )
    assert done.stdout.split() == ["0", "parent", "True"]


def test_a_batch_cancelled_before_its_turn_on_a_busy_executor_ends_without_waiting_for_it():
    # Every executor thread sleeps far longer than the cancellation takes:
    # the batch behind them must not wait for a thread to say it is over.
    done = run_python(
        """
import asyncio
from zimra import _runtime_probe as probe

async def main():
    blockers = [probe.off_loop(n, seconds=30) for n in range(probe.usable_cpus())]
    batch = asyncio.ensure_future(probe.run_jobs(10, 2))
    await asyncio.sleep(0.05)
    batch.cancel()
    try:
        await batch
    except asyncio.CancelledError:
        pass
    return batch.cancelled(), probe.last_ran(), any(b.done() for b in blockers)

print(*asyncio.run(main()), flush=True)
import os
os._exit(0)  # the blockers' threads would keep the exit waiting
"""
    )
    assert done.stdout.split() == ["True", "[]", "False"]


def test_work_off_the_loop_gets_a_thread_while_a_large_batch_holds_every_one():
    # The batch's shares give way between jobs: the job behind them waits
    # for one of the batch's jobs, not for the whole batch. The batch's jobs
    # take a millisecond each, so it holds every thread for ten seconds at
    # least: however busy the machine, the work behind it ends first only if
    # it got a thread between two of the batch's jobs.
    threads = probe.usable_cpus()
    count = 10_000 * threads

    async def main():
        batch = asyncio.ensure_future(probe.run_jobs(count, threads, job_seconds=0.001))
        while probe.running_jobs() < threads and not batch.done():
            await asyncio.sleep(0)
        through = asyncio.ensure_future(probe.off_loop("through"))
        await asyncio.wait([batch, through], return_when=asyncio.FIRST_COMPLETED)
        batch_done = batch.done()
        ran_meanwhile = len(probe.last_ran())
        batch.cancel()
        await asyncio.gather(batch, return_exceptions=True)
        return through.done() and through.result(), batch_done, ran_meanwhile

    result, batch_done, ran_meanwhile = asyncio.run(main())
    assert (result, batch_done) == ("through", False)
    assert 0 < ran_meanwhile < count
