"""The writeback pacer (writeback.hpp): a batch that writes many files
flushes the file system every so many of them, and its workers wait once
twice that many are unflushed, so that the kernel never holds a long list of
dirty files."""
import asyncio
import os

import pytest

from zimra import _runtime_probe as probe


@pytest.fixture(autouse=True)
def gate():
    # The flush of an earlier run may still be ending on its thread: it
    # would note its start in this run's record.
    probe.set_gate(True)
    asyncio.run(until(lambda: probe.pacer_states_alive() == 0))
    probe.set_gate(False)
    yield
    probe.set_gate(True)  # no flush stays waiting after a failed test


async def until(condition, seconds=10.0):
    await asyncio.sleep(0)  # a run just scheduled starts first, and resets its record
    for _ in range(int(seconds / 0.005)):
        if condition():
            return
        await asyncio.sleep(0.005)
    raise AssertionError("the condition never held")


@pytest.mark.parametrize(
    "count, threads, every",
    [
        (50, 4, 100),  # fewer files than one flush's worth: no flush at all
        (300, 1, 100),
        (1000, 1, 100),
        (5000, 8, 64),
    ],
)
def test_a_flush_begins_once_every_so_many_files(count, threads, every):
    marks, ended = asyncio.run(probe.pace_jobs(count, threads, every))
    # A job is counted just before the record the flush reads: up to one job
    # a thread may not show yet.
    assert all(mark >= every - threads for mark in marks)
    assert len(marks) <= count // every
    if count < every:
        assert marks == []
    if count > 2 * every:  # the writers could not have gone so far without one
        assert marks, "no flush began"
    assert ended <= len(marks)


def test_the_writers_wait_while_twice_the_files_are_unflushed_and_go_on_once_a_flush_ends():
    every, threads = 100, 4

    async def main():
        task = asyncio.ensure_future(probe.pace_jobs(1000, threads, every, gated_flush=True))
        await until(lambda: probe.pace_flushes_begun() == 1 and probe.paced_jobs_ended() > 2 * every)
        await asyncio.sleep(0.2)  # room to run past the bound, were there none
        held_at = probe.paced_jobs_ended()
        assert not task.done()
        probe.set_gate(True)
        marks, ended = await task
        return held_at, marks, ended

    held_at, marks, ended = asyncio.run(main())
    assert held_at <= 2 * every + 1 + threads
    assert probe.paced_jobs_ended() == 1000
    assert ended == len(marks) >= 2


def test_a_cancelled_batch_leaves_without_waiting_for_the_flush_under_way():
    async def main():
        task = asyncio.ensure_future(probe.pace_jobs(1000, 4, 100, gated_flush=True))
        await until(lambda: probe.paced_jobs_ended() > 200)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await asyncio.wait_for(task, 5)

    asyncio.run(main())
    # The flush, still at the gate, keeps its state; it goes once the flush
    # ends, with the thread.
    assert probe.pacer_states_alive() == 1
    probe.set_gate(True)
    asyncio.run(until(lambda: probe.pacer_states_alive() == 0))


def test_a_folder_is_flushed_with_its_file_system(tmp_path):
    marks, ended = asyncio.run(probe.pace_jobs(300, 4, 100, folder=str(tmp_path)))
    assert sorted(os.listdir(tmp_path), key=int) == [str(i) for i in range(300)]
    assert ended >= 1
