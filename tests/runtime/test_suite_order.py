"""The runtime's tests leave nothing behind that changes later tests: run
first in one pytest process, they let the dataset commands' tests pass."""
import os
import subprocess
import sys

import pytest

from fakes.processes import package_root

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.mark.not_under_sanitizer(
    "address", "thread",
    reason="runs both suites again in a child under a time limit made for the plain build; "
           "the sanitizer pass runs them itself")
def test_runtime_tests_then_dataset_command_tests_in_one_process():
    env = dict(os.environ, PYTHONPATH=package_root())
    done = subprocess.run(
        [sys.executable, "-m", "pytest", os.path.join(TESTS, "runtime"),
         os.path.join(TESTS, "controllers", "dataset"), "--ignore", os.path.abspath(__file__),
         "-q", "-p", "no:cacheprovider", "--rootdir", TESTS],
        env=env, capture_output=True, text=True, timeout=280,
    )
    assert done.returncode == 0, done.stdout[-20000:] + done.stderr[-5000:]
