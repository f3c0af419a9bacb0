import os
import pathlib
import threading
import time

import pytest

from zimra import _runtime_probe as probe


def test_module_names_are_looked_up_at_call_time(monkeypatch):
    monkeypatch.setattr(probe, "helper", lambda *args: ("patched", args))
    assert probe.call_helper(1, 2) == ("patched", (1, 2))
    monkeypatch.setattr(probe, "helper", lambda *args: "again")
    assert probe.call_helper() == "again"


def test_a_wait_lets_other_threads_run_and_ends_at_their_change():
    latch = probe.Latch()
    ticks = []

    def worker():
        for _ in range(5):
            ticks.append(time.monotonic())
            time.sleep(0.01)
        latch.set()

    thread = threading.Thread(target=worker)
    thread.start()
    # The worker needs the GIL to set the latch: the wait must let go of it.
    assert latch.wait(60) is True
    thread.join()
    assert len(ticks) == 5
    assert probe.Latch().wait(0.05) is False


def test_wait_until_sees_a_flag_set_by_a_thread():
    class Holder:
        flag = False

    holder = Holder()
    threading.Timer(0.05, lambda: setattr(holder, "flag", True)).start()
    probe.Latch().wait_until(lambda: holder.flag)
    assert holder.flag


def test_ctrl_c_ends_a_wait_until():
    import _thread
    import functools

    latch = probe.Latch()
    # Asked without running Python code, so that only the wait itself can
    # notice the interrupt; the latch ends a wait that never does.
    never = functools.partial(bool, 0)
    interrupt, rescue = threading.Timer(0.1, _thread.interrupt_main), threading.Timer(30, latch.set)
    interrupt.start()
    rescue.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            latch.wait_until(never)
    finally:
        rescue.cancel()
        interrupt.cancel()


def test_plain_class_with_private_members_and_coroutine_method():
    import asyncio

    greeter = probe.Greeter("ada")
    assert greeter.greet() == "hello ada"
    assert greeter._Greeter__name == "ada"
    assert greeter._Greeter__secret() == 42
    assert greeter.name == "ada"
    assert asyncio.run(greeter.greet_later()) == "later ada"
    greeter.free = "attribute"
    assert probe.Greeter.make("bo").greet() == "hello bo"
    assert type(probe.Greeter) is type
    assert probe.Greeter.__module__ == "zimra._runtime_probe"


def test_plain_class_can_subclass_a_python_base():
    class Base:
        def base_value(self):
            return 21

    namespace = type(probe)("scratch")
    derived = probe.subclass_of(namespace, Base)
    assert issubclass(derived, Base)
    assert derived().extra() == 42
    assert namespace.Derived is derived


class Falsy:
    def __len__(self):
        return 0


class Broken:
    def __bool__(self):
        raise ZeroDivisionError("no truth here")


@pytest.mark.parametrize("value, expected", [(0, False), ("", False), (Falsy(), False), ("x", True), ([0], True)])
def test_truth_test_is_pythons(value, expected):
    assert probe.truthy(value) is expected


@pytest.mark.parametrize("path", ["plain/name.txt", "caf\u00e9/\udcff.bin", b"raw/\xff", pathlib.PurePosixPath("a/b")])
def test_fsencode_is_os_fsencode(path):
    assert probe.fsencode(path) == os.fsencode(path)


@pytest.mark.parametrize("native", [b"plain/name.txt", "caf\u00e9".encode(), b"raw/\xff\xfe", b""])
def test_fsdecode_is_os_fsdecode_and_undone_by_fsencode(native):
    text = probe.fsdecode(native)
    assert text == os.fsdecode(native)
    assert probe.fsencode(text) == native


@pytest.mark.parametrize("path, error", [(42, TypeError), (None, TypeError), ("nul\x00inside", ValueError),
                                         (b"nul\x00inside", ValueError)])
def test_fsencode_refuses_what_no_system_call_takes(path, error):
    with pytest.raises(error):
        probe.fsencode(path)


def test_keyword_calls_bind_as_a_python_call_does():
    def target(first, alpha=None, *, beta):
        return first, alpha, beta

    assert probe.call_with_keywords(target, 1, 2, 3) == (1, 2, 3)
    assert probe.call_with_keywords(lambda *args, **options: (args, options), "x", None, []) == (
        ("x",), {"alpha": None, "beta": []})
    with pytest.raises(TypeError, match="unexpected keyword argument 'beta'"):
        probe.call_with_keywords(lambda first, alpha: None, 1, 2, 3)
    with pytest.raises(ZeroDivisionError):
        probe.call_with_keywords(lambda first, alpha, beta: 1 / 0, 1, 2, 3)


def test_truth_test_raises_what_bool_raises():
    with pytest.raises(ZeroDivisionError, match="no truth here"):
        probe.truthy(Broken())


@pytest.mark.parametrize("flags, expected", [([], "True"), (["-O"], "False")])
def test_assertions_follow_the_interpreter_optimisation_flag(flags, expected):
    from fakes.processes import run_python

    done = run_python("from zimra import _runtime_probe as p; print(p.assertions_enabled())", *flags)
    assert done.stdout.strip() == expected


@pytest.mark.parametrize("value, spec, expected", [(59.0, "", "59.0"), (3, "03d", "003"), ("a", ">3", "  a")])
def test_format_is_pythons(value, spec, expected):
    assert probe.format(value, spec) == expected == format(value, spec)


def test_raising_keeps_the_instance_and_sets_no_context():
    original = KeyError("k")
    try:
        {}["missing"]
    except KeyError:
        with pytest.raises(KeyError) as caught:
            probe.raise_instance(original)
    assert caught.value is original and caught.value.__context__ is None
    with pytest.raises(ValueError, match="^bad$") as caught:
        probe.raise_new(ValueError, "bad")
    assert caught.value.__context__ is None


def _cancelled():
    import asyncio
    raise asyncio.CancelledError()


def _interrupted():
    raise KeyboardInterrupt()


@pytest.mark.parametrize("failure, ordinary", [(lambda: 1 / 0, True), (lambda: [].pop(), True),
                                               (_cancelled, False), (_interrupted, False)])
def test_ordinary_failures_are_exceptions_only(failure, ordinary):
    assert probe.is_ordinary(failure) is ordinary


class Resource:
    def __init__(self, close_fails=False):
        self.closed = 0
        self.close_fails = close_fails

    def close(self):
        self.closed += 1
        if self.close_fails:
            raise OSError("close failed")


def test_closing_closes_once_on_success_and_on_failure():
    done = Resource()
    assert probe.closing(done, lambda r: "value") == "value" and done.closed == 1
    failed = Resource()
    with pytest.raises(ZeroDivisionError):
        probe.closing(failed, lambda r: 1 / 0)
    assert failed.closed == 1
    # A close that fails after a failure is what escapes, as out of __exit__.
    with pytest.raises(OSError, match="close failed"):
        probe.closing(Resource(close_fails=True), lambda r: 1 / 0)


@pytest.mark.parametrize("args, expected", [
    ((ValueError, None, None), ValueError()),
    ((ValueError, "x", None), ValueError("x")),
    ((ValueError, ("x", 1), None), ValueError("x", 1)),
    ((KeyError("k"), None, None), KeyError("k")),
])
def test_thrown_exception_is_built_as_generator_throw_builds_it(args, expected):
    made = probe.thrown_exception(*args)
    assert type(made) is type(expected) and made.args == expected.args


@pytest.mark.parametrize("args, message", [
    ((KeyError("k"), "value", None), "instance exception may not have a separate value"),
    ((42, None, None), "exceptions must be classes or instances deriving from BaseException, not int"),
    ((ValueError, None, "not a traceback"), "throw() third argument must be a traceback object"),
])
def test_thrown_exception_refuses_what_generator_throw_refuses(args, message):
    with pytest.raises(TypeError) as caught:
        probe.thrown_exception(*args)
    assert str(caught.value) == message


def test_guarded_looks_class_and_message_up_only_on_failure():
    asked = []

    def make_cls():
        asked.append("cls")
        return RuntimeError

    def make_message():
        asked.append("message")
        return "wrapped"

    assert probe.guarded_lazily(lambda: 7, make_cls, make_message) == 7
    assert asked == []
    with pytest.raises(RuntimeError, match="^wrapped$") as caught:
        probe.guarded_lazily(lambda: 1 / 0, make_cls, make_message)
    assert isinstance(caught.value.__context__, ZeroDivisionError)


@pytest.mark.parametrize("args, kwargs, message", [
    (("ada", "s3cret", "extra"), {}, "login() takes 2 positional arguments but 3 were given"),
    (("ada",), {"token": "s3cret"}, "login() got an unexpected keyword argument 'token'"),
    (("ada",), {"username": "s3cret"}, "login() got multiple values for argument 'username'"),
    ((), {}, "login() missing 2 required positional arguments: 'username' and 'password'"),
])
def test_argument_binding_errors_never_show_values(args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        probe.bind_secret_arguments(*args, **kwargs)
    assert str(caught.value) == message
    assert probe.bind_secret_arguments("ada", password="pw") == ("ada", "pw")


class Record:
    def __init__(self, a, b=2):
        self.a = a
        self.b = b


@pytest.mark.parametrize("args, kwargs", [((), {}), ((1, 2, 3), {}), ((1,), {"c": 3}), ((1,), {"a": 1})])
def test_field_records_bind_as_a_python_init_does(args, kwargs):
    with pytest.raises(TypeError) as expected:
        Record(*args, **kwargs)
    with pytest.raises(TypeError) as caught:
        probe.Record(*args, **kwargs)
    assert str(caught.value) == str(expected.value)


def test_field_records_store_their_arguments_with_defaults():
    made = probe.Record(1)
    assert (made.a, made.b) == (1, 2)
    made = probe.Record(b="x", a=[])
    assert (made.a, made.b) == ([], "x")


def test_write_all_goes_on_after_short_writes_and_reports_errno():
    import errno
    import os
    import threading

    payload = os.urandom(1 << 20)  # larger than a pipe holds: writes come out short
    read_end, write_end = os.pipe()
    received = bytearray()

    def drain():
        while chunk := os.read(read_end, 65536):
            received.extend(chunk)

    reader = threading.Thread(target=drain)
    reader.start()
    assert probe.write_all(write_end, payload) == 0
    os.close(write_end)
    reader.join()
    os.close(read_end)
    assert bytes(received) == payload
    assert probe.write_all(write_end, b"x") == errno.EBADF


def _job_run(scenario):
    """Runs `scenario(worker, log)` (a coroutine function) on a fresh loop."""
    import asyncio

    worker, log = probe.Worker(), []
    return asyncio.run(scenario(worker, log)), worker, log


@pytest.mark.parametrize("failure", [None, ValueError("bad input")])
def test_a_job_keeps_its_flag_up_while_it_runs_and_its_failure_once_it_ends(failure):
    import asyncio

    async def scenario(worker, log):
        release = asyncio.get_running_loop().create_future()
        await worker.start(release, failure, log)
        assert worker.working is True and worker.error is None
        with pytest.raises(RuntimeError, match="already working"):
            await worker.start(release, None, log)
        await asyncio.sleep(0)
        release.set_result(None)
        return await worker.outcome()

    error, worker, log = _job_run(scenario)
    assert log[0] == ("working", True)
    assert worker.working is False
    assert error is failure and worker.error is failure
    assert (("succeeded", False) in log) is (failure is None)


def test_a_job_cancelled_before_its_first_step_drops_its_flag():
    import asyncio

    async def scenario(worker, log):
        await worker.start(asyncio.get_running_loop().create_future(), None, log)
        worker.task.cancel()
        return await worker.outcome()

    error, worker, log = _job_run(scenario)
    assert log == []
    assert worker.working is False
    assert isinstance(error, asyncio.CancelledError)


def test_a_cancelled_wait_for_the_outcome_leaves_the_job_running():
    import asyncio

    async def scenario(worker, log):
        release = asyncio.get_running_loop().create_future()
        await worker.start(release, None, log)
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(worker.outcome(), 0.01)
        assert worker.working is True and not worker.task.done()
        release.set_result(None)
        return await worker.outcome()

    error, worker, _ = _job_run(scenario)
    assert error is None and worker.task.result() == "done"


@pytest.mark.parametrize("first", ["the job", "the other"])
def test_a_job_is_awaited_together_with_another_future(first):
    import asyncio

    async def scenario(worker, log):
        loop = asyncio.get_running_loop()
        release, other = loop.create_future(), loop.create_future()
        await worker.start(release, None, log)
        waiting = asyncio.ensure_future(worker.ended_or(other))
        await asyncio.sleep(0)
        (release if first == "the job" else other).set_result(None)
        ended = await waiting
        # Whatever did not come first is left as it was.
        left = (worker.task.done(), other.done())
        release.done() or release.set_result(None)
        return ended, left, await worker.outcome()

    (ended, left, error), worker, _ = _job_run(scenario)
    assert ended is (first == "the job")
    assert left == ((True, False) if first == "the job" else (False, True))
    assert error is None


def test_blocking_work_runs_on_a_thread_of_its_own_while_the_loop_goes_on():
    import asyncio

    seen = {}

    async def scenario():
        loop_ran = threading.Event()

        def work():
            seen["thread"] = threading.current_thread()
            # Only the loop sets it: the work waits for the loop to run.
            seen["loop ran meanwhile"] = loop_ran.wait(timeout=10)
            return "done"

        asyncio.get_running_loop().call_later(0.01, loop_ran.set)
        return await probe.await_in_worker_thread(work)

    assert asyncio.run(scenario()) == "done"
    assert seen["loop ran meanwhile"] is True
    assert seen["thread"] is not threading.main_thread() and seen["thread"].daemon


def test_a_failure_of_the_work_is_raised_where_it_is_awaited():
    import asyncio

    def work():
        raise LookupError("no such weights")

    with pytest.raises(LookupError, match="no such weights"):
        asyncio.run(probe.await_in_worker_thread(work))


@pytest.mark.parametrize("given_up", ["while-it-runs", "once-it-has-ended"])
def test_work_given_up_on_runs_to_its_end_and_only_then_lets_go(given_up):
    import asyncio

    events, threads = [], []
    release = threading.Event()

    def work():
        threads.append(threading.current_thread())
        release.wait(timeout=10)
        events.append("work ended")
        return "late result"

    async def scenario():
        waiting = asyncio.ensure_future(probe.await_in_worker_thread(work, lambda: events.append("let go")))
        await asyncio.sleep(0)
        if given_up == "once-it-has-ended":
            # The loop is held here until the worker has handed its result
            # over: the result is on its way when the wait is given up.
            while not threads:
                time.sleep(0.001)
            release.set()
            threads[0].join(timeout=10)
        waiting.cancel()
        with pytest.raises(asyncio.CancelledError):
            await waiting
        events.append("given up")
        release.set()
        while "let go" not in events:
            await asyncio.sleep(0.001)

    asyncio.run(scenario())
    assert events.count("let go") == 1
    assert events.index("work ended") < events.index("let go")


def test_work_outliving_its_loop_lets_go_on_its_own_thread():
    import asyncio

    release, ended = threading.Event(), threading.Event()
    threads = []

    async def scenario():
        asyncio.ensure_future(probe.await_in_worker_thread(
            lambda: release.wait(timeout=10), lambda: (threads.append(threading.current_thread()), ended.set())))
        await asyncio.sleep(0)

    asyncio.run(scenario())
    release.set()
    assert ended.wait(timeout=10)
    assert threads[0] is not threading.main_thread()


def test_work_that_never_ends_does_not_keep_the_process_alive():
    import os
    import subprocess
    import sys

    from fakes.processes import package_root

    script = (
        "import asyncio, threading\n"
        "from zimra import _runtime_probe as probe\n"
        "async def main():\n"
        "    waiting = asyncio.ensure_future(probe.await_in_worker_thread(threading.Event().wait))\n"
        "    await asyncio.sleep(0)\n"
        "    waiting.cancel()\n"
        "asyncio.run(main())\n"
        "print('exited')\n"
    )
    done = subprocess.run([sys.executable, "-c", script], env=dict(os.environ, PYTHONPATH=package_root()),
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and done.stdout == "exited\n", done.stderr


WORKERS_ENDING_AT_EXIT = """
import asyncio, atexit, threading, time
from zimra import _runtime_probe as probe

release = threading.Event()

def let_go():
    # The workers end while the interpreter is on its way out: some hand
    # their results over just as it stops giving threads the GIL back.
    release.set()
    end = time.perf_counter() + {spin}
    while time.perf_counter() < end:
        pass

atexit.register(let_go)

async def main():
    for _ in range(30):
        asyncio.ensure_future(probe.await_in_worker_thread(lambda: release.wait() and "late", None))
    await asyncio.sleep(0.05)

asyncio.new_event_loop().run_until_complete(main())
print("exited")
"""


@pytest.mark.parametrize("spin", [0.005, 0.01])
def test_workers_ending_while_the_interpreter_exits_do_not_crash_it(spin):
    """A daemon thread asking for the GIL back at exit is ended on the spot
    (its stack unwound): nothing of the worker's own may release Python
    objects then. Racy by nature, so each case runs a few times."""
    import os
    import subprocess
    import sys

    from fakes.processes import package_root

    for _ in range(10):
        done = subprocess.run([sys.executable, "-c", WORKERS_ENDING_AT_EXIT.format(spin=spin)],
                              env=dict(os.environ, PYTHONPATH=package_root()), capture_output=True, text=True,
                              timeout=60)
        assert (done.returncode, done.stdout) == (0, "exited\n"), done.stderr
