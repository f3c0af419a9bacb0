"""The shared retry policy: what each failure means, and the loop around it."""
import asyncio

import pytest

from zimra import _runtime_probe as probe


@pytest.mark.parametrize("exc, permanent, kind", [
    (ConnectionError("refused"), False, "transient"),
    (ConnectionError("refused"), True, "permanent"),
    (ValueError("bad"), True, "permanent"),
    (KeyboardInterrupt(), False, "interrupt"),
    (KeyboardInterrupt(), True, "interrupt"),
    (SystemExit(1), True, "interrupt"),
    (asyncio.CancelledError(), False, "interrupt"),
])
def test_failure_kind_never_retries_an_interrupt(exc, permanent, kind):
    assert probe.failure_kind(exc, permanent) == kind


class Attempts:
    """Fails with each of `outcomes` in turn (or answers it, when it is no
    exception), then answers "done"."""

    def __init__(self, *outcomes):
        self.outcomes = list(outcomes)
        self.calls = 0

    def __call__(self):
        self.calls += 1
        if self.outcomes:
            outcome = self.outcomes.pop(0)
            if isinstance(outcome, BaseException):
                raise outcome
            return outcome
        return "done"


@pytest.fixture
def waits(monkeypatch):
    taken = []
    monkeypatch.setattr(probe, "sleep_for_retry", taken.append)
    return taken


@pytest.fixture
def async_waits(monkeypatch):
    taken = []

    async def sleep(seconds):
        taken.append(seconds)

    monkeypatch.setattr(probe, "sleep_for_retry", sleep)
    return taken


def run_blocking(attempt, most_attempts=0, permanent=LookupError, again=None):
    reports = []
    return probe.retry_blocking(attempt, permanent, 5, most_attempts, reports, again), reports


def run_async(attempt, most_attempts=0, permanent=LookupError, again=None):
    reports = []

    async def attempt_coroutine():
        return attempt()

    result = asyncio.run(probe.retry_async(attempt_coroutine, permanent, 5, most_attempts, reports, again))
    return result, reports


@pytest.mark.parametrize("run, wait_fixture", [(run_blocking, "waits"), (run_async, "async_waits")],
                         ids=["blocking", "coroutine"])
def test_transient_failures_are_reported_and_waited_for_then_the_answer_returns(request, run,
                                                                                  wait_fixture):
    waits = request.getfixturevalue(wait_fixture)
    first, second = ConnectionError("one"), TimeoutError("two")
    attempt = Attempts(first, second)
    result, reports = run(attempt)
    assert result == "done" and attempt.calls == 3
    assert reports == [(1, first), (2, second)]
    assert waits == [5, 5]


@pytest.mark.parametrize("run, wait_fixture", [(run_blocking, "waits"), (run_async, "async_waits")],
                         ids=["blocking", "coroutine"])
@pytest.mark.parametrize("failure", [KeyError("gone"), KeyboardInterrupt(), SystemExit(3)],
                         ids=["permanent", "ctrl-c", "exit"])
def test_permanent_failures_and_interrupts_leave_at_once_as_raised(request, run, wait_fixture, failure):
    waits = request.getfixturevalue(wait_fixture)
    attempt = Attempts(ConnectionError("first"), failure)
    with pytest.raises(type(failure)) as raised:
        run(attempt)
    assert raised.value is failure
    assert attempt.calls == 2 and waits == [5]


@pytest.mark.parametrize("run, wait_fixture", [(run_blocking, "waits"), (run_async, "async_waits")],
                         ids=["blocking", "coroutine"])
def test_giving_up_after_the_last_allowed_attempt_keeps_the_last_failure_as_context(request, run,
                                                                                      wait_fixture):
    waits = request.getfixturevalue(wait_fixture)
    last = ConnectionError("third")
    attempt = Attempts(ConnectionError("first"), ConnectionError("second"), last, ConnectionError("4"))
    with pytest.raises(RuntimeError, match="gave up") as raised:
        run(attempt, most_attempts=3)
    assert raised.value.__context__ is last
    assert attempt.calls == 3 and waits == [5, 5, 5]


@pytest.mark.parametrize("run, wait_fixture", [(run_blocking, "waits"), (run_async, "async_waits")],
                         ids=["blocking", "coroutine"])
def test_an_attempt_that_asks_for_another_at_once_is_neither_waited_for_nor_counted(request, run,
                                                                                   wait_fixture):
    waits = request.getfixturevalue(wait_fixture)
    failure = ConnectionError("one")
    attempt = Attempts("again", "again", failure, "again", "again")
    # Two failures would give up: the restarts around the one failure are none.
    result, reports = run(attempt, most_attempts=2, again=lambda result: result == "again")
    assert result == "done" and attempt.calls == 6
    assert reports == [(1, failure)] and waits == [5]


def test_a_cancelled_wait_ends_the_coroutine_loop():
    async def main():
        async def never(seconds):
            await asyncio.Event().wait()

        probe.sleep_for_retry = never
        try:
            task = asyncio.ensure_future(probe.retry_async(Attempts(ConnectionError("x")), LookupError,
                                                           5, 0, []))
            await asyncio.sleep(0)
            await asyncio.sleep(0)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
        finally:
            probe.sleep_for_retry = None

    asyncio.run(main())
