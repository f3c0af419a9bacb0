"""The `zimra` console command: runs the command line and turns what the
command came to into the process's exit status."""

import os
import sys

from zimra.__internal import outcome


def run():
    outcome.reset()
    try:
        status = run_command()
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


def run_command():
    try:
        from zimra.__internal import cli

        cli.main()
    except KeyboardInterrupt:
        # Only the pause between two attempts of the version request gets
        # here; the commands report their own interruptions.
        print()
        return outcome.CANCELLED
    return outcome.status


def discard_closed_output():
    """Points each standard stream whose reader has gone at the null device,
    so that what it still holds is dropped quietly when the interpreter
    flushes it at exit."""
    for stream in (sys.stdout, sys.stderr):
        if stream is not None and outcome.reader_gone(stream):
            null = os.open(os.devnull, os.O_WRONLY)
            try:
                os.dup2(null, stream.fileno())
            finally:
                os.close(null)
