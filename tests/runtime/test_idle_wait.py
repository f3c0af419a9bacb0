"""A wait for a descriptor in an idle loop's place (idle_wait.hpp): it stands
in for the loop's own wait only while the loop has nothing else to do, and
only on loops whose private fields it knows."""
import asyncio
import os
import selectors

import pytest

from zimra import _runtime_probe as probe

# Far longer than any of the cases takes unless it waits its whole limit.
LIMIT = 5.0


@pytest.mark.parametrize("make", [asyncio.new_event_loop,
                                  lambda: asyncio.SelectorEventLoop(selectors.DefaultSelector())],
                         ids=["default", "selector-loop"])
def test_this_python_s_asyncio_loops_are_stood_in_for(make):
    # The day a new Python changes the loop's private fields, this fails
    # instead of every download quietly taking the slower path.
    loop = make()
    try:
        assert probe.stands_in_for(loop)
    finally:
        loop.close()


def reshaped_loop():
    """A loop whose private fields have another shape, as a new Python's may."""
    loop = asyncio.SelectorEventLoop()
    loop._scheduled = tuple(loop._scheduled)
    return loop


@pytest.mark.parametrize("make", [object, reshaped_loop], ids=["no-loop-of-asyncio-s", "reshaped-fields"])
def test_a_loop_of_another_kind_or_shape_waits_as_usual(make):
    loop = make()
    read, write = os.pipe()
    try:
        os.write(write, b"x")
        assert not probe.stands_in_for(loop)
        assert probe.idle_wait(loop, read, LIMIT)[0] is False
    finally:
        os.close(read)
        os.close(write)
        if isinstance(loop, asyncio.AbstractEventLoop):
            loop._scheduled = list(loop._scheduled)  # as the loop's close expects
            loop.close()


def run_case(case):
    """Runs the wait in a callback of a fresh loop set up for `case`; returns
    (readable, seconds, whether the wait lasted until the loop's timer was
    due)."""
    loop = asyncio.new_event_loop()
    pipes = [os.pipe(), os.pipe()]
    (ours, ours_write), (loops, loops_write) = pipes
    result = []

    def wait():
        timer = None
        if case == "descriptor-readable":
            os.write(ours_write, b"x")
        elif case == "callback-ready":
            loop.call_soon(lambda: None)
        elif case == "stopping":
            loop.stop()
        elif case == "loop-descriptor-ready":
            os.write(loops_write, b"x")
        elif case == "timer-due":
            timer = loop.call_later(0.05, lambda: None)
        readable, seconds = probe.idle_wait(loop, ours, 0.05 if case == "nothing-happens" else LIMIT)
        result.append((readable, seconds, timer is not None and loop.time() >= timer.when() - 0.001))
        loop.stop()

    try:
        loop.add_reader(loops, lambda: os.read(loops, 1))
        loop.call_soon(wait)
        loop.run_forever()
    finally:
        loop.close()
        for descriptor in (ours, ours_write, loops, loops_write):
            os.close(descriptor)
    return result[0]


# case -> readable, and what the wait lasts for: its limit (50 ms), the
# loop's timer (due in 50 ms), or not long
CASES = [
    pytest.param("descriptor-readable", True, None),
    pytest.param("callback-ready", False, None),
    pytest.param("stopping", False, None),
    pytest.param("loop-descriptor-ready", False, None),
    pytest.param("timer-due", False, "timer"),
    pytest.param("nothing-happens", False, "limit"),
]


@pytest.mark.parametrize("case, readable, lasts_for", CASES, ids=[case.values[0] for case in CASES])
def test_the_wait_ends_when_the_loop_would_have_woken(case, readable, lasts_for):
    got, seconds, timer_due = run_case(case)

    assert got is readable
    assert seconds < LIMIT / 2
    assert timer_due is (lasts_for == "timer")
    if lasts_for == "limit":
        assert seconds >= 0.049
