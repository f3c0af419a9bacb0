import asyncio
import gc
import sys
import textwrap
import traceback
import weakref

import pytest

from fakes.processes import run_python
from zimra import _runtime_probe as probe


def run(coro):
    return asyncio.run(coro)


class WrapError(Exception):
    pass


class Suspend:
    """Awaitable that yields once to whoever drives the coroutine."""

    def __await__(self):
        yield "suspended"
        return "resumed"


def test_is_seen_as_a_coroutine():
    coro = probe.add_later(1, 2)
    try:
        assert asyncio.iscoroutine(coro)
        assert coro.__name__ == "add_later"
        assert "add_later" in repr(coro)
    finally:
        coro.close()


def test_awaited_by_python_and_awaiting_python():
    async def python_side(value):
        await asyncio.sleep(0)
        return value * 2

    async def main():
        return (
            await probe.add_later(2, 3),
            await probe.await_value(python_side(21)),
            await probe.await_value(asyncio.sleep(0.01, "slept")),
            await probe.chain(20),
        )

    assert run(main()) == (5, 42, "slept", 20)


def test_works_with_tasks_gather_and_run_until_complete():
    async def main():
        task = asyncio.create_task(probe.add_later(1, 1))
        together = await asyncio.gather(probe.add_later(2, 2), probe.await_value(asyncio.sleep(0, 7)))
        return await task, together

    assert run(main()) == (2, [4, 7])
    loop = asyncio.new_event_loop()
    try:
        assert loop.run_until_complete(probe.add_later(4, 5)) == 9
    finally:
        loop.close()


def test_python_error_crosses_with_its_traceback():
    async def failing():
        await asyncio.sleep(0)
        raise KeyError("deep")

    with pytest.raises(KeyError) as caught:
        run(probe.await_value(failing()))
    frames = [frame.name for frame in traceback.extract_tb(caught.value.__traceback__)]
    assert "failing" in frames


def test_cpp_error_reaches_python():
    with pytest.raises(ValueError, match="^broken$"):
        run(probe.raise_after_await("broken"))


def test_raised_error_keeps_the_caught_one_as_context():
    async def failing():
        raise OSError("disk gone")

    with pytest.raises(WrapError) as caught:
        run(probe.await_and_wrap(failing(), WrapError, "couldn't read"))
    assert str(caught.value) == "couldn't read"
    assert isinstance(caught.value.__context__, OSError)
    assert caught.value.__cause__ is None
    assert not caught.value.__suppress_context__


@pytest.mark.parametrize(
    "failure",
    [lambda: 1 / 0, lambda: (_ for _ in ()).throw(KeyboardInterrupt()), lambda: [].pop()],
    ids=["ZeroDivisionError", "KeyboardInterrupt", "IndexError"],
)
def test_guarded_turns_every_failure_into_own_class(failure):
    with pytest.raises(WrapError) as caught:
        probe.guarded_call(failure, WrapError, "couldn't do it")
    assert str(caught.value) == "couldn't do it"
    assert caught.value.__context__ is not None


def test_guarded_context_survives_an_outer_except_block():
    try:
        raise RuntimeError("outer")
    except RuntimeError:
        with pytest.raises(WrapError) as caught:
            probe.guarded_call(lambda: 1 / 0, WrapError, "inner")
    assert isinstance(caught.value.__context__, ZeroDivisionError)


def test_cancellation_reaches_cpp_which_cleans_up_and_reraises():
    log = []

    async def main():
        task = asyncio.create_task(probe.cancel_aware(asyncio.sleep(10), log))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return task.cancelled()

    assert run(main()) is True
    assert log == ["caught CancelledError"]


def test_cancellation_can_be_swallowed_by_cpp():
    async def main():
        task = asyncio.create_task(probe.swallow_cancel(asyncio.sleep(10)))
        await asyncio.sleep(0.01)
        task.cancel()
        return await task

    assert run(main()) == "swallowed"


def test_wait_for_timeout_cancels_the_cpp_coroutine():
    log = []

    async def main():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(probe.cancel_aware(asyncio.sleep(10), log), 0.05)

    run(main())
    assert log == ["caught CancelledError"]


def test_keyboard_interrupt_passes_through():
    async def interrupted():
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        run(probe.await_value(interrupted()))


def test_close_releases_what_is_awaited():
    log = []
    closed = []

    async def inner():
        try:
            await Suspend()
        finally:
            closed.append(True)

    coro = probe.hold_until_closed(inner(), log)
    assert coro.send(None) == "suspended"
    coro.close()
    assert closed == [True]
    assert log == ["released"]
    with pytest.raises(RuntimeError):
        coro.send(None)


def test_dropping_a_suspended_coroutine_runs_its_cleanup():
    log = []
    coro = probe.hold_until_closed(Suspend(), log)
    assert coro.send(None) == "suspended"
    del coro
    gc.collect()
    assert log == ["released"]


def test_nested_run_until_complete_under_nest_asyncio():
    # nest_asyncio patches the loop class and asyncio.Task for the whole
    # process, so it only ever runs in a child.
    done = run_python(textwrap.dedent("""
        import asyncio
        import nest_asyncio
        from zimra import _runtime_probe as probe

        loop = asyncio.new_event_loop()
        asyncio.set_event_loop(loop)
        nest_asyncio.apply(loop)

        async def outer():
            return await probe.nested_run(probe.add_later(20, 22))

        print(loop.run_until_complete(outer()))
    """))
    assert done.stdout == "42\n"


class Box:
    """Something a coroutine holds, pointing back at the coroutine."""


def held_in_parameter(box):
    return probe.hold_parameter(box, Suspend())


def held_in_local(box):
    # Nothing but the local keeps the box once make() has returned it.
    return probe.hold_local([box].pop, Suspend())


def held_while_wrapping_failures(box):
    # Its catch block would turn a GeneratorExit thrown in into WrapError.
    box.awaited = Suspend()
    return probe.await_and_wrap(box.awaited, WrapError, "wrapped")


@pytest.mark.parametrize("hold", [held_in_parameter, held_in_local, held_while_wrapping_failures])
def test_a_cycle_through_the_cpp_frame_is_collected_quietly(hold, monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    box = Box()
    box.coro = hold(box)
    assert box.coro.send(None) == "suspended"
    if hold is held_while_wrapping_failures:
        box.awaited.box = box
    gone = weakref.ref(box)
    del box
    gc.collect()
    assert gone() is None
    assert reports == []


@pytest.mark.parametrize("ending, log", [("close", ["caught GeneratorExit"]), ("drop", [])])
def test_only_an_explicit_close_resumes_the_cpp_body(ending, log):
    seen = []
    coro = probe.cancel_aware(Suspend(), seen)
    assert coro.send(None) == "suspended"
    if ending == "close":
        coro.close()
    del coro
    gc.collect()
    assert seen == log


def test_send_and_throw_protocol():
    coro = probe.add_later(1, 1)
    with pytest.raises(TypeError):
        coro.send(1)  # non-None into a just-started coroutine
    coro.close()

    fresh = probe.add_later(1, 1)
    with pytest.raises(ValueError, match="boom"):
        fresh.throw(ValueError("boom"))
    with pytest.raises(RuntimeError, match="cannot reuse"):
        fresh.send(None)


def test_refcounts_stable_over_many_awaits():
    sentinel = object()

    async def identity():
        return sentinel

    async def main(n):
        for _ in range(n):
            await probe.trivial()
            await probe.await_value(identity())

    run(main(100))
    gc.collect()
    before = (sys.getrefcount(sentinel), sys.getrefcount(None), len(gc.get_objects()))
    run(main(10_000))
    gc.collect()
    after = (sys.getrefcount(sentinel), sys.getrefcount(None), len(gc.get_objects()))
    assert after[0] == before[0]
    assert abs(after[1] - before[1]) < 50
    assert after[2] - before[2] < 200



def test_a_leaving_step_runs_at_each_suspension_and_at_the_end_only():
    async def quick():
        return 1

    async def failing():
        raise LookupError("gone")

    log = []
    asyncio.run(probe.log_leaving([asyncio.sleep(0), quick(), asyncio.sleep(0)], log))
    assert log == ["before", "left", "after", "before", "after", "before", "left", "after", "left"]

    log.clear()
    with pytest.raises(LookupError):
        asyncio.run(probe.log_leaving([quick(), failing()], log))
    assert log == ["before", "after", "before", "left"]
