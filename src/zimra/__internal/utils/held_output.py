"""Standard output and error that a Ctrl-C does not wait on for long.

A SIGTERM or SIGHUP that a command takes the way it takes a Ctrl-C counts
as one here too; "Ctrl-C" below stands for any of them.

A program that serves until Ctrl-C writes its lines to whatever reads them:
a terminal, a pipe into another program, a test that reads only at the end.
While it serves, a write waits for the reader, however long that takes, so
that no line is lost. Once the user has pressed Ctrl-C, though, a reader
that takes nothing (a full pipe nobody drains, a terminal held with Ctrl-S)
must not keep the process alive: a thread stuck in such a write would hold
up the way out, and every other thread that writes queues behind it on the
stream's lock, the event loop's thread too.

So after a Ctrl-C, a stream that stays unable to take anything for `grace`
seconds is given up: its descriptor is pointed at the null device, and every
thread is woken from whatever it waits on. A write that was stuck is
retried by Python on the same descriptor and ends at once; what it and any
later line had to say is dropped. What the reader already holds stays
there. A stream that takes its lines is never touched.

The watch hears of the Ctrl-C through the interpreter's signal wake-up
descriptor, not through the Python handler: that handler runs only on the
main thread, which may be the very thread stuck in a write or on the
stream's lock. Holding that descriptor, the watch also passes each signal
on to the main thread, which would otherwise not hear of one the system
gave another thread while it waited in a select: it wakes that thread with
the wake signal, again and again until the wake signal's handler has run
there, since a wake that comes just before the thread's wait interrupts
nothing.
"""

import os
import signal
import sys
import threading

from zimra.__internal import outcome
from zimra.__internal.utils import log

# How long, after a Ctrl-C, a stream may take nothing before it is given up.
GRACE = 0.5
STREAMS = (1, 2)


def supported():
    return all(hasattr(signal, name) for name in ("pthread_kill", "SIGURG", "set_wakeup_fd"))


def to_null_device(fd):
    null = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(null, fd)
    finally:
        os.close(null)


def give_up(fd):
    """Points `fd` at the null device, then wakes every thread: one stuck
    in a write to `fd` sees it interrupted, and Python retries it there."""
    to_null_device(fd)
    current = threading.get_ident()
    for thread in threading.enumerate():
        if thread.ident is not None and thread.ident != current:
            try:
                signal.pthread_kill(thread.ident, wake_signal())
            except OSError:
                pass  # the thread ended meanwhile


def drop_gone_outputs():
    """Points at the null device each standard stream whose reader has gone:
    a terminal that was closed, which fails every write (and sends the
    SIGHUP that begins the way out), or a pipe whose reader was stopped with
    the program. Called as the way out begins, before its lines: they reach
    nobody, and a write that fails must not cut short what the way out has
    to do."""
    for stream in (sys.stdout, sys.stderr):
        if stream is not None and outcome.reader_gone(stream):
            to_null_device(stream.fileno())


def wake_signal():
    # Nothing else here uses it, and its handler does nothing but make the
    # interrupted call return and tell the watch it ran. Its default action
    # is to be ignored: once the interpreter, on its way out, has put the
    # default back, a thread woken then is not ended with the process.
    return signal.SIGURG


def guard(grace=GRACE, streams=STREAMS):
    """From now on until the process ends, a Ctrl-C waits at most about
    `grace` seconds on each of `streams` (descriptors). Call it from the main
    thread, before serving. Where the system lacks what it takes, or called
    from another thread, the streams are left as they are."""
    if not supported() or threading.current_thread() is not threading.main_thread():
        return
    wakeup, notify = os.pipe()
    os.set_blocking(notify, False)
    # Only one wake-up descriptor can be set: one that something else set
    # first stays, and the streams with it.
    previous = signal.set_wakeup_fd(notify, warn_on_full_buffer=False)
    if previous != -1:
        signal.set_wakeup_fd(previous)
        os.close(wakeup)
        os.close(notify)
        return
    signal.signal(wake_signal(), log._wake_handler)
    # The watch runs on a service thread of the runtime: it waits without the
    # GIL and takes it only to give a stream up.
    # It reads the descriptor the interpreter would wake the main thread
    # through, so it wakes that thread itself.
    log._watch_held_streams(wakeup, list(streams), grace, give_up, wake_signal())
