"""The `zimra` console command: runs the command line and turns what the
command came to into the process's exit status."""

# The interpreter's own signal module, loaded as it starts: `signal` would
# load enum first, widening the moments before run() when nothing of the
# command stands ready for a Ctrl-C.
import _signal
import _thread
import atexit
import gc
import os
import sys

from zimra.__internal import outcome


def run():
    outcome.reset()
    settle_at_exit()
    take_stop_signals()
    try:
        try:
            status = run_command()
        except KeyboardInterrupt:
            # One that no command reported: it came while the command line
            # was loading or waiting on the platform's version.
            status = report_cancelled()
        # Output still buffered meets a closed pipe here, not in the
        # interpreter's flush at exit, which would report it.
        for stream in (sys.stdout, sys.stderr):
            if stream is not None:
                stream.flush()
        return status
    except BrokenPipeError:
        if not outcome.output_closed():
            raise
        discard_closed_output()
        return outcome.OUTPUT_CLOSED
    except OSError as error:
        # Every failure a command meets is reported on the output: one that
        # gets here met an output that takes nothing (a full disk, /dev/full).
        failure = outcome.write_failure(sys.stdout, error)
        if failure is None:
            raise
        report_unwritable_output(failure)
        return outcome.FAILURE


# Whether this process has registered settle_garbage.
exit_settled = False


def settle_at_exit():
    """Registered before a command loads anything, so that the hook runs
    after every exit hook the command's modules add."""
    global exit_settled
    if not exit_settled:
        exit_settled = True
        atexit.register(settle_garbage)


def settle_garbage():
    """The interpreter's finalization runs the collector over every object a
    command loaded, more than once: that took longer than the whole version
    check. Collected here once, while every module is still whole, what is
    garbage is finalized as it always was; what is still alive is frozen, so
    the finalization frees it by reference counts and its collections walk
    only what the exit itself makes."""
    gc.collect()
    gc.freeze()


# A service manager stops a command with SIGTERM, and a terminal that closes
# sends SIGHUP. Until a command takes them itself (the agent and the
# translation do), either one is passed on as the Ctrl-C that the command
# line already takes at any moment, and the exit status names the signal
# (128 + its number). Passed on, not raised here: Python runs this handler
# wherever the main thread is, the import system's own steps included, and
# the Ctrl-C handler knows where an interrupt must wait.
STOP_SIGNALS = (_signal.SIGTERM, _signal.SIGHUP)


def take_stop_signals():
    for number in STOP_SIGNALS:
        # One the process was started to ignore (nohup) stays ignored.
        if _signal.getsignal(number) == _signal.SIG_DFL:
            _signal.signal(number, stop_as_ctrl_c)


def stop_as_ctrl_c(number, frame):
    if outcome.stop_signal is not None:
        return  # the way out has begun: a repeat changes nothing
    outcome.stopped_by(number)
    if callable(_signal.getsignal(_signal.SIGINT)):
        _thread.interrupt_main(_signal.SIGINT)
    else:
        # Ctrl-C ignored (a background job): the stop still stops.
        raise KeyboardInterrupt


def run_command():
    # Held while the command line loads, until it handles Ctrl-C itself: an
    # interrupt until then could come in the import system's own steps (see
    # handle_interrupts). One that came meanwhile is raised as it is let go;
    # the stop signals wait with it, since they are passed on as one.
    # Loading it starts no thread, so none inherits the block.
    held = _signal.pthread_sigmask(_signal.SIG_BLOCK, {_signal.SIGINT, *STOP_SIGNALS})
    try:
        from zimra.__internal import cli

        cli.handle_interrupts()
    finally:
        _signal.pthread_sigmask(_signal.SIG_SETMASK, held)
    cli.main()
    return outcome.status


def report_cancelled():
    """The line a command's own Ctrl-C prints (see log_exceptions)."""
    try:
        print()
        from zimra.__internal.utils import log

        log.info("command cancelled")
    except KeyboardInterrupt:
        pass  # pressed again while telling it: the status still says it
    outcome.cancelled()
    return outcome.status


def discard_closed_output():
    """Points each standard stream whose reader has gone at the null device,
    so that what it still holds is dropped quietly when the interpreter
    flushes it at exit."""
    for stream in (sys.stdout, sys.stderr):
        if stream is not None and outcome.reader_gone(stream):
            point_at_null_device(stream)


def report_unwritable_output(failure):
    """One line on standard error for a standard output that can't be
    written; what the output still holds is dropped at exit."""
    point_at_null_device(sys.stdout)
    try:
        print(f"[zimra] ERROR: couldn't write the standard output: {failure.strerror}", file=sys.stderr,
              flush=True)
    except OSError:
        pass  # nowhere left to tell


def point_at_null_device(stream):
    null = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(null, stream.fileno())
    finally:
        os.close(null)
