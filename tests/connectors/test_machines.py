"""Runs the tests that import the machine agent in a pytest process of their
own: the agent's suite and its callers', the machines controllers.

Importing the machines module makes the default event loop re-entrant for
the whole process (nest_asyncio), which changes how every other test's
event loop behaves; its tests therefore never share a process with them.
"""
import os

import pytest

from fakes.processes import run_pytest_in_child

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
AGENT_TESTS = [os.path.join(TESTS, "connectors", "machines"), os.path.join(TESTS, "controllers", "machines")]


# About two minutes on a quiet machine; the limits leave room for a busy one.
@pytest.mark.long
@pytest.mark.timeout(960)
def test_machine_agent_suite():
    run_pytest_in_child(*AGENT_TESTS, "--rootdir", TESTS, limit=900, test_limit=240, ZIMRA_AGENT_TESTS="1")
