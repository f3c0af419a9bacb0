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

Nothing leaves the computer: pip installs are printed, not run, and the
public address is a documentation address instead of an echo service's.
"""
import os
import sys

# This folder must not come first: its platform.py would hide the standard
# library's. Its parent makes the fakes importable as `fakes.<name>`.
sys.path[0] = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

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

from zimra.__internal.console import run  # noqa: E402

sys.argv[0] = "zimra"
sys.exit(run())
