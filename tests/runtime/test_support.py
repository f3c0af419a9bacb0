import threading
import time

import pytest

import _zimra_runtime_probe as probe


def test_module_names_are_looked_up_at_call_time(monkeypatch):
    monkeypatch.setattr(probe, "helper", lambda *args: ("patched", args))
    assert probe.call_helper(1, 2) == ("patched", (1, 2))
    monkeypatch.setattr(probe, "helper", lambda *args: "again")
    assert probe.call_helper() == "again"


def test_gil_free_sleep_lets_other_threads_run():
    ticks = []

    def worker():
        for _ in range(5):
            ticks.append(time.monotonic())
            time.sleep(0.01)

    thread = threading.Thread(target=worker)
    thread.start()
    probe.sleep(0.2)
    thread.join()
    assert len(ticks) == 5


def test_wait_until_sees_a_flag_set_by_a_thread():
    class Holder:
        flag = False

    holder = Holder()
    threading.Timer(0.05, lambda: setattr(holder, "flag", True)).start()
    assert probe.wait_until_true(holder, 5.0) is True
    assert probe.wait_until_true(Holder(), 0.05) is False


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
    assert probe.Greeter.__module__ == "_zimra_runtime_probe"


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


def test_truth_test_raises_what_bool_raises():
    with pytest.raises(ZeroDivisionError, match="no truth here"):
        probe.truthy(Broken())


@pytest.mark.parametrize("flags, expected", [([], "True"), (["-O"], "False")])
def test_assertions_follow_the_interpreter_optimisation_flag(flags, expected):
    import os
    import subprocess
    import sys

    here = os.path.dirname(os.path.abspath(probe.__file__))
    done = subprocess.run(
        [sys.executable, *flags, "-c", "import _zimra_runtime_probe as p; print(p.assertions_enabled())"],
        env=dict(os.environ, PYTHONPATH=here), capture_output=True, text=True, check=True,
    )
    assert done.stdout.strip() == expected
