"""The last resort against a hung test, a pytest plugin (tests/conftest.py
loads it).

pytest-timeout ends a test past its limit from Python: a signal whose
handler runs on the main thread, or a thread of its own that needs the GIL.
A test can escape both: native code that holds the GIL and never returns,
or an alarm that never reaches the interpreter (ThreadSanitizer's runtime
holds a signal for the thread it landed on until that thread next calls
into the C library, and an idle worker waiting on a condition never does).
faulthandler's watchdog needs neither: `timeout_backstop` seconds past the
test's limit, it prints every thread's Python stack and ends the process.
"""
import faulthandler
import os

import pytest

GRACE = 60

_stderr = None


def pytest_addoption(parser):
    parser.addini("timeout_backstop", "seconds past a test's timeout after which faulthandler prints every "
                  "thread's stack and ends the process", default=str(GRACE))


def pytest_configure(config):
    # The terminal's standard error, as it is before any test captures it.
    global _stderr
    if _stderr is None:
        _stderr = os.dup(2)


@pytest.hookimpl
def pytest_timeout_set_timer(item, settings):
    if settings.timeout and settings.timeout > 0:
        grace = float(item.config.getini("timeout_backstop"))
        faulthandler.dump_traceback_later(settings.timeout + grace, exit=True, file=_stderr)
    # None: pytest-timeout sets its own timer as well.


@pytest.hookimpl
def pytest_timeout_cancel_timer(item):
    faulthandler.cancel_dump_traceback_later()


def pytest_enter_pdb():
    faulthandler.cancel_dump_traceback_later()
