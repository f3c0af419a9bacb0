"""asyncio's own report of callbacks that held the event loop too long (the
loop's debug mode: "Executing <handle> took 0.250 seconds"), kept for a test
to assert on, and narrowed to the steps of the package's own code.

The agent's loop is nest_asyncio's: its run of the ready callbacks replaces
asyncio's and times none of them, so in debug mode it never reports a slow
one. While watching, each callback of the watched loop is timed here and a
slow one is reported in asyncio's own words, on asyncio's logger, as the
loop itself would.

Only our steps count: a fake's or a test's own callback that is slow on a
loaded machine is no fault of the sessions. A step is ours when its task's
coroutine, or any coroutine it awaits at the report, is a zimra coroutine or
Python code of the package, or when the callback is the package's function.
"""
import asyncio
import functools
from asyncio import base_events
import logging
import os

import zimra

from fakes.step_clock import StepClock

PACKAGE = os.path.dirname(os.path.abspath(zimra.__file__)) + os.sep


def _is_ours(thing):
    if type(thing).__name__ == "coroutine" and type(thing).__module__ == "zimra":
        return True
    code = getattr(thing, "cr_code", None) or getattr(thing, "__code__", None)
    if code is not None:
        return os.path.abspath(code.co_filename).startswith(PACKAGE)
    module = getattr(thing, "__module__", None)
    return isinstance(module, str) and module.split(".")[0] == "zimra"


def _awaited_chain(coroutine):
    seen = 0
    while coroutine is not None and seen < 100:
        yield coroutine
        coroutine = getattr(coroutine, "cr_await", None) or getattr(coroutine, "gi_yieldfrom", None)
        seen += 1


def step_is_ours(handle):
    callback = getattr(handle, "_callback", None)
    owner = getattr(callback, "__self__", None)
    if isinstance(owner, asyncio.Task):
        return any(_is_ours(link) for link in _awaited_chain(owner.get_coro()))
    while isinstance(callback, functools.partial):
        callback = callback.func
    return _is_ours(callback)


def awaiting(handle):
    """What the step's task awaits at the report, outermost first."""
    owner = getattr(getattr(handle, "_callback", None), "__self__", None)
    if not isinstance(owner, asyncio.Task):
        return ""
    return " awaiting " + " -> ".join(getattr(link, "__qualname__", type(link).__name__)
                                      for link in _awaited_chain(owner.get_coro()))


class SlowSteps(logging.Handler):
    """Turns on `loop`'s debug mode with the given slow-callback threshold
    and keeps (handle text, seconds) of each of our slow steps in `found`."""

    def __init__(self, loop, threshold):
        super().__init__(level=logging.WARNING)
        self.loop = loop
        self.threshold = threshold
        self.found = []

    def emit(self, record):
        if not record.msg.startswith("Executing") or len(record.args) != 2:
            return
        handle = getattr(self.loop, "_current_handle", None)
        if handle is not None and step_is_ours(handle):
            ran, queued, slept, behind = (round(part * 1000) for part in self._clock.parts)
            # What the time was made of tells a step's own work or waiting
            # from a machine too loaded for the clock to see through.
            made_of = (f" [ran {ran} ms, slept {slept} ms; left out: queued {queued} ms,"
                       f" {min(slept, behind)} ms of the slept while other threads were queued]")
            self.found.append((str(record.args[0]) + awaiting(handle) + made_of, record.args[1]))

    def __enter__(self):
        self.loop.set_debug(True)
        self.loop.slow_callback_duration = self.threshold
        logging.getLogger("asyncio").addHandler(self)
        self._untimed = asyncio.events.Handle._run
        watched, untimed = self.loop, self._untimed
        clock = self._clock = StepClock()

        def timed(handle):
            loop = handle._loop
            if loop is not watched or not loop.get_debug():
                return untimed(handle)
            began = clock.start()
            try:
                return untimed(handle)
            finally:
                took = clock.held(began, loop.slow_callback_duration)
                if took >= loop.slow_callback_duration:
                    outer, loop._current_handle = getattr(loop, "_current_handle", None), handle
                    try:
                        logging.getLogger("asyncio").warning("Executing %s took %.3f seconds",
                                                             base_events._format_handle(handle), took)
                    finally:
                        loop._current_handle = outer

        asyncio.events.Handle._run = timed
        return self

    def __exit__(self, *exc):
        asyncio.events.Handle._run = self._untimed
        self._clock.close()
        logging.getLogger("asyncio").removeHandler(self)
        if not self.loop.is_closed():
            self.loop.set_debug(False)
