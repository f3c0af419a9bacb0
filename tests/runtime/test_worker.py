"""Blocking Python calls on the runtime's kept workers: reused while there is
work, a new one whenever every worker is busy, an idle one ending after a
while, none in a forked child; outcomes back through the loop's port, and the
other way round, a worker's coroutine run on the loop."""
import asyncio
import threading
import time

import pytest

from fakes.processes import run_python
from zimra import _runtime_probe as probe


@pytest.fixture
def idle_time():
    """Sets the workers' idle time for one test; the default comes back after."""
    previous = []

    def set_to(seconds):
        previous.append(probe.set_worker_idle_time(seconds))

    yield set_to
    if previous:
        probe.set_worker_idle_time(previous[0])


def wait_for(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "condition not reached"
        time.sleep(0.005)


def test_calls_that_hang_hold_up_none_of_the_calls_after_them():
    release = threading.Event()

    async def scenario():
        hung = [asyncio.ensure_future(probe.await_in_worker_thread(release.wait)) for _ in range(4)]
        await asyncio.sleep(0)
        quick = await asyncio.wait_for(
            asyncio.gather(*(probe.await_in_worker_thread(lambda n=n: n * n) for n in range(50))), timeout=30)
        still_hung = not any(call.done() for call in hung)
        release.set()
        return quick, still_hung, await asyncio.wait_for(asyncio.gather(*hung), timeout=30)

    try:
        quick, still_hung, hung = asyncio.run(scenario())
    finally:
        release.set()
    assert quick == [n * n for n in range(50)]
    assert still_hung and hung == [True] * 4


def test_a_worker_takes_the_next_call_instead_of_a_thread_being_started_for_it(monkeypatch):
    started, ran_on = [], set()

    class Counted(threading.Thread):
        def start(self):
            started.append(self)
            super().start()

    monkeypatch.setattr(threading, "Thread", Counted)

    async def scenario():
        for _ in range(200):
            await probe.await_in_worker_thread(lambda: ran_on.add(threading.current_thread()))

    asyncio.run(scenario())
    # A call that comes before its worker is back for it gets another one:
    # a few, never one per call.
    assert len(started) <= 10
    assert all(thread.daemon and thread.name == "zimra-worker" for thread in ran_on)
    assert threading.main_thread() not in ran_on


@pytest.mark.parametrize("quick", [True, False], ids=["within-the-grace", "past-the-grace"])
@pytest.mark.parametrize("fails", [False, True], ids=["result", "failure"])
def test_the_outcome_reaches_the_awaiting_coroutine_however_long_the_call_takes(quick, fails):
    async def scenario():
        loop = asyncio.get_running_loop()
        go_on = threading.Event()
        if quick:
            go_on.set()
        else:
            # Only the loop lets the work end: it has long given up looking.
            loop.call_later(0.02, go_on.set)

        def work():
            assert go_on.wait(timeout=10)
            if fails:
                raise LookupError("no such weights")
            return "detections"

        return await probe.await_in_worker_thread(work)

    if fails:
        with pytest.raises(LookupError, match="no such weights"):
            asyncio.run(scenario())
    else:
        assert asyncio.run(scenario()) == "detections"


def test_an_idle_worker_ends_after_its_idle_time(idle_time):
    idle_time(0.05)
    threads = []

    async def scenario():
        await probe.await_in_worker_thread(lambda: threads.append(threading.current_thread()))

    asyncio.run(scenario())
    threads[0].join(timeout=10)
    assert not threads[0].is_alive()
    wait_for(lambda: probe.worker_threads() == (0, 0))


def test_a_sleeping_idle_worker_takes_the_next_call(idle_time):
    idle_time(60)

    def all_idle():
        alive, idle = probe.worker_threads()
        return alive == idle

    def call():
        asyncio.run(probe.await_in_worker_thread(lambda: None))
        wait_for(all_idle)

    call()
    workers = probe.worker_threads()[0]
    # Past the time a worker looks for its next call before it sleeps.
    time.sleep(0.05)
    call()
    assert probe.worker_threads()[0] == workers


@pytest.mark.not_under_sanitizer(
    "address",
    reason="this compiler's AddressSanitizer runtime does not hold its allocator across a fork: a "
           "child forked while another thread (a worker just done with its call) is in the "
           "allocator finds its lock taken for good, and hangs in the sanitizer's own code")
def test_a_forked_child_starts_with_no_workers_and_gets_its_own():
    done = run_python(
        """
import asyncio, os, threading
from zimra import _runtime_probe as probe

def call(work):
    return asyncio.run(probe.await_in_worker_thread(work))

parent_worker = call(threading.current_thread)
pid = os.fork()
if pid == 0:
    try:
        ok = probe.worker_threads() == (0, 0)  # the parent's workers are not here
        child_worker = call(threading.current_thread)
        ok = ok and child_worker is not parent_worker and child_worker.is_alive()
        ok = ok and call(lambda: "child") == "child"
    except BaseException:
        ok = False
    os._exit(0 if ok else 1)
_, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status), call(lambda: "parent"), probe.worker_threads()[0] >= 1)
"""
    )
    assert done.stdout.split() == ["0", "parent", "True"]


def test_on_one_processor_the_outcomes_still_come_back():
    # Nobody spins there: every outcome goes through the loop's port.
    done = run_python(
        """
import asyncio, os, threading
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
from zimra import _runtime_probe as probe

async def main():
    release = threading.Event()
    hung = asyncio.ensure_future(probe.await_in_worker_thread(release.wait))
    quick = await asyncio.gather(*(probe.await_in_worker_thread(lambda n=n: n) for n in range(20)))
    try:
        await probe.await_in_worker_thread(lambda: 1 / 0)
    except ZeroDivisionError:
        failed = True
    release.set()
    return quick == list(range(20)), failed, await hung

print(*asyncio.run(main()))
"""
    )
    assert done.stdout.split() == ["True", "True", "True"]


def test_forgotten_work_runs_on_a_worker_and_its_failure_is_dropped(capfd):
    ran = []
    second = threading.Event()

    def failing():
        ran.append(threading.current_thread())
        raise RuntimeError("nobody hears of this")

    probe.start_worker_thread(failing)
    probe.start_worker_thread(lambda: (ran.append(threading.current_thread()), second.set()))
    assert second.wait(timeout=10)
    # The two may run on two workers at once, the second first.
    wait_for(lambda: len(ran) == 2)
    assert threading.main_thread() not in ran
    assert "nobody hears of this" not in capfd.readouterr().err


def test_a_failing_let_go_is_reported_as_a_threads_failure_and_the_worker_goes_on(monkeypatch):
    reported = []
    monkeypatch.setattr(threading, "excepthook", lambda args: reported.append(args.exc_value))
    release = threading.Event()

    def let_go():
        raise OSError("the image is already gone")

    async def scenario():
        waiting = asyncio.ensure_future(probe.await_in_worker_thread(lambda: release.wait(10), let_go))
        await asyncio.sleep(0)
        waiting.cancel()
        release.set()
        await asyncio.sleep(0)
        wait_for(lambda: reported)
        return await probe.await_in_worker_thread(lambda: "next")

    assert asyncio.run(scenario()) == "next"
    assert [str(error) for error in reported] == ["the image is already gone"]


def call_soon_threadsafe_refused(loop):
    def refused(*args, **kwargs):
        raise AssertionError("the loop was woken another way than through its port")

    loop.call_soon_threadsafe = refused


def test_a_slow_outcome_wakes_the_loop_through_its_port_alone():
    async def scenario():
        call_soon_threadsafe_refused(asyncio.get_running_loop())
        go_on = threading.Event()
        asyncio.get_running_loop().call_later(0.02, go_on.set)
        return await asyncio.wait_for(probe.await_in_worker_thread(lambda: go_on.wait(10) and "late"), timeout=30)

    assert asyncio.run(scenario()) == "late"


@pytest.mark.parametrize("fails", [False, True], ids=["result", "failure"])
def test_a_worker_runs_a_coroutine_on_the_loop_and_gets_its_outcome(fails):
    async def on_loop(thread):
        thread.append(threading.current_thread())
        await asyncio.sleep(0)
        if fails:
            raise LookupError("no such experiment")
        return "posted"

    async def scenario():
        call_soon_threadsafe_refused(asyncio.get_running_loop())
        run = probe.loop_runner()
        thread = []

        def work():
            try:
                return run(on_loop(thread))
            except LookupError as error:
                return "raised: " + str(error)

        outcome = await asyncio.wait_for(probe.await_in_worker_thread(work), timeout=30)
        return outcome, thread[0] is threading.current_thread()

    outcome, on_the_loop_thread = asyncio.run(scenario())
    assert outcome == ("raised: no such experiment" if fails else "posted")
    assert on_the_loop_thread


def test_a_coroutine_for_a_loop_that_has_closed_raises_instead_of_waiting():
    async def make_runner():
        return probe.loop_runner()

    run = asyncio.run(make_runner())

    async def never_run():
        pass

    coroutine = never_run()
    with pytest.raises(RuntimeError, match="closed"):
        run(coroutine)
    coroutine.close()


def test_a_coroutine_left_unfinished_by_its_loop_closing_ends_the_wait():
    started, ended = threading.Event(), threading.Event()
    outcome = []

    async def forever():
        started.set()
        await asyncio.get_running_loop().create_future()

    def work(run):
        try:
            run(forever())
        except BaseException as error:
            outcome.append(error)
        ended.set()

    async def main():
        run = probe.loop_runner()
        asyncio.ensure_future(probe.await_in_worker_thread(lambda: work(run)))
        while not started.is_set():
            await asyncio.sleep(0.001)

    loop = asyncio.new_event_loop()
    loop.run_until_complete(main())
    # The task stays pending, and the waiting worker holds its coroutine.
    loop.close()
    assert ended.wait(timeout=10)
    assert isinstance(outcome[0], RuntimeError) and "closed" in str(outcome[0])


def slow(value, seconds=0.05):
    """Work that outlasts the caller's look for a quick outcome."""

    def work():
        time.sleep(seconds)
        if isinstance(value, BaseException):
            raise value
        return value

    return work


@pytest.mark.parametrize("work, expected, quick", [
    (lambda: 6 * 7, 42, True),
    (lambda: {}["missing"], KeyError("missing"), True),
    (slow("late"), "late", False),
    (slow(LookupError("late failure")), LookupError("late failure"), False),
])
def test_a_call_that_may_be_quick_is_answered_at_once_or_through_its_future(work, expected, quick):
    async def scenario():
        done, value = probe.call_in_worker_thread(work)
        # A slow call always goes through its future; a quick one may come
        # at once (where the caller can look for it while the worker runs).
        assert quick or not done
        return value if done else await value

    if isinstance(expected, BaseException):
        with pytest.raises(type(expected), match=str(expected.args[0])):
            asyncio.run(scenario())
    else:
        assert asyncio.run(scenario()) == expected


def test_a_call_given_up_on_through_its_future_lets_go_once_its_work_has_ended():
    events = []
    release = threading.Event()

    def work():
        release.wait(timeout=10)
        events.append("work ended")

    async def scenario():
        done, future = probe.call_in_worker_thread(work, lambda: events.append("let go"))
        assert not done
        future.cancel()
        release.set()
        while "let go" not in events:
            await asyncio.sleep(0.001)

    asyncio.run(asyncio.wait_for(scenario(), 30))
    assert events == ["work ended", "let go"]
