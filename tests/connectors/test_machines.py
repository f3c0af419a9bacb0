"""Runs the tests that import the machine agent in a pytest process of their
own: the agent's suite and its callers', the machines controllers.

Importing the machines module makes the default event loop re-entrant for
the whole process (nest_asyncio), which changes how every other test's
event loop behaves; its tests therefore never share a process with them.
"""
import os
import subprocess
import sys

from fakes.processes import package_root

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
AGENT_TESTS = [os.path.join(TESTS, "connectors", "machines"), os.path.join(TESTS, "controllers", "machines")]


def test_machine_agent_suite():
    env = dict(os.environ, PYTHONPATH=package_root(), ZIMRA_AGENT_TESTS="1")
    done = subprocess.run(
        [sys.executable, "-m", "pytest", *AGENT_TESTS, "-q", "-p", "no:cacheprovider", "--rootdir", TESTS],
        env=env, capture_output=True, text=True, timeout=280,
    )
    assert done.returncode == 0, done.stdout[-20000:] + done.stderr[-5000:]
