"""Keeping a per-loop object a moment after its last user (linger.hpp): the
loop holds a call that does nothing, and what it keeps goes once the loop has
run that call or dropped it."""
import asyncio
import gc
import sys
import weakref

import pytest

from zimra import _runtime_probe as probe


class Kept:
    """What the loop keeps; a weak reference tells when it went."""


def start(loop, delay, log, name="ended"):
    kept = Kept()
    linger = probe.linger_new()
    probe.linger_start(linger, loop, delay, kept, lambda: log.append(name))
    return linger, weakref.ref(kept)


@pytest.mark.parametrize("let_go", ["runs-the-call", "closes", "goes-away"])
def test_what_lingers_is_kept_until_the_loop_lets_go_of_its_call(let_go):
    loop = asyncio.new_event_loop()
    log = []
    linger, kept = start(loop, 0.05, log)
    loop.run_until_complete(asyncio.sleep(0))

    assert probe.linger_pending(linger) and kept() is not None and log == []
    if let_go == "runs-the-call":
        loop.run_until_complete(asyncio.sleep(0.2))
        assert log == ["ended"]
        loop.close()
    elif let_go == "closes":
        loop.close()
    else:
        with pytest.warns(ResourceWarning, match="unclosed event loop"):
            del loop
            gc.collect()
    assert log == ["ended"] and kept() is None and not probe.linger_pending(linger)


def test_a_start_while_the_loop_holds_a_call_adds_none():
    loop = asyncio.new_event_loop()
    log = []
    linger, _ = start(loop, 0.05, log, "first")
    second = Kept()
    probe.linger_start(linger, loop, 0.05, second, lambda: log.append("second"))
    second = weakref.ref(second)

    assert second() is None  # dropped unrun at once
    loop.run_until_complete(asyncio.sleep(0.2))
    assert log == ["first"]
    # Over: the next start hands the loop a call again.
    probe.linger_start(linger, loop, 0, Kept(), lambda: log.append("third"))
    loop.run_until_complete(asyncio.sleep(0.05))
    loop.close()
    assert log == ["first", "third"]


def refusing_loop():
    loop = asyncio.new_event_loop()
    loop.close()  # call_later raises
    return loop


def raising_then(log):
    def then():
        log.append("ended")
        raise ValueError("then failed")
    return then


@pytest.mark.parametrize("case", ["the-loop-refuses", "then-raises"])
def test_an_error_with_no_caller_to_take_it_is_reported_as_unraisable(monkeypatch, case):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    log = []
    linger = probe.linger_new()
    if case == "the-loop-refuses":
        loop = refusing_loop()
        probe.linger_start(linger, loop, 0.05, Kept(), lambda: log.append("ended"))
        expected = RuntimeError
    else:
        loop = asyncio.new_event_loop()
        probe.linger_start(linger, loop, 0, Kept(), raising_then(log))
        loop.run_until_complete(asyncio.sleep(0.05))
        loop.close()
        expected = ValueError

    # The end comes at once when the loop takes no call: nothing lingers.
    assert log == ["ended"] and not probe.linger_pending(linger)
    assert [type(report.exc_value) for report in reported] == [expected]
