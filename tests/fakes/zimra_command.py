"""Runs the `zimra` command line in this interpreter, as the console command
does, for end-to-end tests in a child process:

    python tests/fakes/zimra_command.py <zimra arguments...>

Environment:
    ZIMRA_TEST_API_BASE_URL   the platform's address (a fake on 127.0.0.1),
                              in place of the one that setup stores
    ZIMRA_TEST_WS_API_BASE_URL  the same for the platform's WebSocket
    ZIMRA_TEST_STANDINS       comma-separated stand-ins: "engine" (a stand-in
                              container engine, fakes.algorithm_engine, in place
                              of Docker), "quick-polls" (the machine agent's
                              sessions and the dataset manifest task are polled
                              50 times as often as on a real machine),
                              "no-collector" (the cyclic garbage collector
                              off: only what goes by reference counting goes)
    ZIMRA_TEST_CTRL_C_AT      where a Ctrl-C comes: "a.module" while that
                              module is first imported, on whichever thread
                              imports it; "a.module:Class.function" as that
                              function first begins on the main thread
    ZIMRA_TEST_HELD_FD        a descriptor that gets one byte, then is closed,
                              once Ctrl-C is held (see below)

Nothing leaves the computer: pip installs are printed, not run, and the
public address is a documentation address instead of an echo service's.

Ctrl-C, SIGTERM and SIGHUP are held (blocked) from this script's first line
until the command starts: a test that times one from the byte on
ZIMRA_TEST_HELD_FD knows that it reaches the command, never the interpreter's
own start or this script's stand-ins, however late the test itself gets to
send it. Nothing here starts a thread, so none inherits the block.
"""
# The interpreter's own signal module, loaded as it starts: held at once.
import _signal

HELD = {_signal.SIGINT, _signal.SIGTERM, _signal.SIGHUP}
_signal.pthread_sigmask(_signal.SIG_BLOCK, HELD)

import os  # noqa: E402
import signal  # noqa: E402
import sys  # noqa: E402
import threading  # noqa: E402

if os.environ.get("ZIMRA_TEST_HELD_FD"):
    held = int(os.environ["ZIMRA_TEST_HELD_FD"])
    os.write(held, b".")
    os.close(held)

# This folder must not come first: its platform.py would hide the standard
# library's. Its parent makes the fakes importable as `fakes.<name>`.
sys.path[0] = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def ctrl_c():
    signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)


class CtrlCAtImport:
    """Presses Ctrl-C when the import system first looks for the module
    `name`; finds nothing itself."""

    def __init__(self, name):
        self.name = name

    def find_spec(self, name, path=None, target=None):
        if name == self.name:
            sys.meta_path.remove(self)
            ctrl_c()
        return None


def ctrl_c_at_call(module, function):
    def profile(frame, event, arg):
        if event == "call" and frame.f_code.co_qualname == function and frame.f_globals.get("__name__") == module:
            sys.setprofile(None)
            ctrl_c()

    sys.setprofile(profile)


if os.environ.get("ZIMRA_TEST_CTRL_C_AT"):
    module, _, function = os.environ["ZIMRA_TEST_CTRL_C_AT"].partition(":")
    if function:
        ctrl_c_at_call(module, function)
    else:
        sys.meta_path.insert(0, CtrlCAtImport(module))

from zimra.__internal.connectors import config  # noqa: E402
from zimra.__internal.utils import system  # noqa: E402

for name in ("API_BASE_URL", "WS_API_BASE_URL"):
    if os.environ.get("ZIMRA_TEST_" + name):
        config.__dict__[name] = os.environ["ZIMRA_TEST_" + name]
system.public_ip = "192.0.2.10"
system.pip_install = lambda packages: print(f"pip install {packages} (not run)")

standins = os.environ.get("ZIMRA_TEST_STANDINS", "").split(",")
if "no-collector" in standins:
    import gc

    gc.disable()
if "engine" in standins:
    from fakes import algorithm_engine

    algorithm_engine.install()
if "quick-polls" in standins:
    from fakes import quick_polls

    quick_polls.install(50)

from zimra.__internal import console  # noqa: E402

command = console.run_command


def run_command():
    # A signal held until now comes here, inside the command.
    signal.pthread_sigmask(signal.SIG_UNBLOCK, HELD)
    return command()


console.run_command = run_command
sys.argv[0] = "zimra"
sys.exit(console.run())
