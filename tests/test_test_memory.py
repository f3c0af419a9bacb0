"""The suite's side-by-side runs fit the machine's memory: a pass whose
workers grow to gigabytes starts no more of them than the memory holds, and
steps of gigabytes take turns across every run on the machine."""
import multiprocessing
import time

import pytest

from fakes import memory

GB = 2**30


@pytest.mark.parametrize("processors, available_gb, environ, workers", [
    (8, 23, {}, 8),                                   # the plain suite: processors only
    (8, 23, {"ZIMRA_TEST_WORKER_GB": "2.5"}, 8),      # one sanitizer pass alone
    (8, 23, {"ZIMRA_TEST_WORKER_GB": "2.5", "ZIMRA_TEST_MEMORY_SHARE": "2"}, 4),
    (2, 23, {"ZIMRA_TEST_WORKER_GB": "2.5", "ZIMRA_TEST_MEMORY_SHARE": "2"}, 2),
    (8, 1, {"ZIMRA_TEST_WORKER_GB": "2.5"}, 1),       # never none
    (8, None, {"ZIMRA_TEST_WORKER_GB": "2.5"}, 8),    # no reading: processors
])
def test_workers_are_as_many_as_processors_and_memory_both_allow(
        monkeypatch, processors, available_gb, environ, workers):
    monkeypatch.setattr(memory, "available_bytes",
                        lambda: None if available_gb is None else available_gb * GB)
    assert memory.workers_for(processors, environ) == workers


def _hold(lock_path, log, name, both_started):
    memory.LOCK_PATH = lock_path
    both_started.wait()
    with memory.heavy_memory():
        held_from = time.monotonic()
        time.sleep(0.2)
        held_until = time.monotonic()
    log.put((held_from, held_until))


def test_heavy_steps_of_separate_processes_take_turns(tmp_path):
    context = multiprocessing.get_context("spawn")
    log, both_started = context.Queue(), context.Barrier(2)
    lock_path = str(tmp_path / "memory.lock")
    children = [context.Process(target=_hold, args=(lock_path, log, name, both_started))
                for name in "ab"]
    for child in children:
        child.start()
    for child in children:
        child.join(60)
    # The monotonic clock is the machine's: the two steps' times compare.
    # (A queue's order would not do: each process's items go out on a
    # thread of its own, later.)
    first, second = sorted(log.get(timeout=5) for _ in range(2))
    assert first[1] <= second[0], "the two steps held the memory at once"
