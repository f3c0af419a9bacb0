"""Decorators of the command handlers.

`log_exceptions` reports whatever escapes a command as one error line, so a
user never sees a traceback for a failed command, and records the failure for
the exit status. `setup_completed` refuses commands until setup has run.
"""

import functools

from zimra.__internal import outcome

# Console output and the precondition checks are imported when a command
# runs: the help screen needs neither.


def describe(error):
    """The text shown for a failure: its message, else its kind."""
    text = str(error).strip()
    return text or type(error).__name__


def log_exceptions(spacing=0):
    """A decorator that reports what escapes the command; `spacing` is the
    number of line breaks printed before the report (a command that was
    waiting at a prompt leaves the cursor at the end of the prompt line)."""

    def decorator(function):
        @functools.wraps(function)
        def wrapper(*args, **kwargs):
            from zimra.__internal.utils import log

            try:
                return function(*args, **kwargs)
            except KeyboardInterrupt:
                print()
                log.info("command cancelled")
                outcome.cancelled()
            except Exception as error:
                if isinstance(error, BrokenPipeError) and outcome.output_closed():
                    # Nobody reads the output any more: there is no one to
                    # tell, and the console command ends quietly.
                    raise
                log.error(describe(error), start="\n" * spacing)
                outcome.failed()
            return None

        return wrapper

    return decorator


def setup_completed(function):
    @functools.wraps(function)
    def wrapper(*args, **kwargs):
        from zimra.__internal.utils import asserts

        asserts.setup_completed()
        return function(*args, **kwargs)

    return wrapper
