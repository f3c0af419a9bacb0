"""What the last command came to, for the exit status of the `zimra` command.

The command line itself returns normally in every case; the places that end a
command early (a failure reported by `log_exceptions`, the version gate, a
refused choice, a Ctrl-C that a command turns into its cancellation line)
record it here, and the console entry point turns it into the status.
"""

SUCCESS = 0
FAILURE = 1
CANCELLED = 130
# The reader of the output went away (zimra --help | head -1): the status a
# shell shows for a program that SIGPIPE ended (128 + 13).
OUTPUT_CLOSED = 141

status = SUCCESS
# The signal that stopped the command, when it was not a Ctrl-C but one a
# command takes the same way (a service manager's SIGTERM, the SIGHUP of a
# terminal that closed): the cancelled command then ends with the status a
# shell shows for a program that signal ended (128 + its number), so that
# whoever stopped it can tell.
stop_signal = None


def reset():
    global status, stop_signal
    status = SUCCESS
    stop_signal = None


def failed():
    global status
    status = FAILURE


def cancelled():
    global status
    status = CANCELLED if stop_signal is None else 128 + stop_signal


def stopped_by(number):
    """Records that signal `number` stopped the command."""
    global stop_signal
    stop_signal = int(number)


def reader_gone(stream):
    """Whether `stream` writes into a pipe or socket whose reader has gone,
    where every write fails with EPIPE: a broken pipe of the output, and not
    one of a connection the command made."""
    try:
        descriptor = stream.fileno()
    except (AttributeError, OSError, ValueError):
        return False
    import select

    poller = select.poll()
    poller.register(descriptor, select.POLLOUT)
    return any(events & (select.POLLERR | select.POLLHUP) for _, events in poller.poll(0))


def output_closed():
    """Whether standard output or standard error has lost its reader."""
    import sys

    return any(reader_gone(stream) for stream in (sys.stdout, sys.stderr) if stream is not None)


def write_failure(stream, escaped=None):
    """The OSError that writing to `stream` meets now (a full disk or device,
    a terminal gone), or None. What the stream still holds is written; with
    nothing held, an empty write asks the file without adding a byte. A file
    answers an empty write even on a full disk: then `escaped`, the error
    that ended the command, counts when it is that disk's."""
    import errno
    import os

    try:
        stream.flush()
        os.write(stream.fileno(), b"")
        if isinstance(escaped, OSError) and escaped.errno == errno.ENOSPC and escaped.filename is None:
            room = os.fstatvfs(stream.fileno())
            if room.f_bfree == 0 or (room.f_bavail == 0 and os.geteuid() != 0):
                return escaped
    except (AttributeError, ValueError):
        return None
    except OSError as error:
        return error
    return None
