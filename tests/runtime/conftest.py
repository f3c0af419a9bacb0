import asyncio

import pytest


@pytest.fixture(autouse=True)
def _event_loop_policy_as_found():
    """asyncio.run() ends with no current loop and a policy that refuses to
    make one; later tests in the process expect what a new process has."""
    yield
    asyncio.set_event_loop_policy(None)
