"""State a forked child must not share (per_process.hpp): each process makes
its own copy once, however many threads ask, and never touches its parent's."""
import threading

import pytest

from fakes.processes import run_python
from zimra import _runtime_probe as probe


def test_a_forked_child_makes_its_own_copy_and_leaves_its_parent_s_untouched():
    done = run_python(
        """
import os
from zimra import _runtime_probe as probe

holder = probe.per_process_new()
first = probe.per_process_get(holder)
pid = os.fork()
if pid == 0:
    ok = probe.per_process_current(holder) is None
    mine = probe.per_process_get(holder)
    ok = ok and mine != first and probe.per_process_get(holder) == mine
    probe.per_process_drop(holder)
    # The child frees its own copy; the parent's was never its to free.
    ok = ok and probe.per_process_destroyed() == [mine]
    os._exit(0 if ok else 1)
_, status = os.waitpid(pid, 0)
kept = probe.per_process_get(holder) == first == probe.per_process_current(holder)
untouched = probe.per_process_destroyed() == []
probe.per_process_drop(holder)
print(os.waitstatus_to_exitcode(status), kept, untouched, probe.per_process_destroyed() == [first])
"""
    )
    assert done.stdout.split() == ["0", "True", "True", "True"]


def test_threads_that_ask_at_once_get_one_copy_made_once():
    holder = probe.per_process_new()
    got = []
    # Each making takes a while without the GIL: the threads all ask before
    # the first copy is ready.
    threads = [threading.Thread(target=lambda: got.append(probe.per_process_get(holder, seconds=0.05)))
               for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

    assert len(got) == 8 and len(set(got)) == 1
    probe.per_process_drop(holder)
    assert probe.per_process_destroyed().count(got[0]) == 1


def test_a_making_that_fails_keeps_nothing_and_the_next_call_makes_it_again():
    holder = probe.per_process_new()

    with pytest.raises(RuntimeError, match="the making failed"):
        probe.per_process_get(holder, fail=True)
    assert probe.per_process_current(holder) is None

    made = probe.per_process_get(holder)
    assert probe.per_process_current(holder) == made == probe.per_process_get(holder, fail=True)
    probe.per_process_drop(holder)
