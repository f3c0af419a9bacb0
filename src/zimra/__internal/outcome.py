"""What the last command came to, for the exit status of the `zimra` command.

The command line itself returns normally in every case; the places that end a
command early (a failure reported by `log_exceptions`, the version gate, a
refused choice, a Ctrl-C that a command turns into its cancellation line)
record it here, and the console entry point turns it into the status.
"""

SUCCESS = 0
FAILURE = 1
CANCELLED = 130

status = SUCCESS


def reset():
    global status
    status = SUCCESS


def failed():
    global status
    status = FAILURE


def cancelled():
    global status
    status = CANCELLED
