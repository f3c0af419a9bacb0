"""The runtime's tests leave nothing behind that changes later tests: run
first in one pytest process, they let the dataset commands' tests pass."""
import os

import pytest

from fakes.processes import run_pytest_in_child

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.mark.not_under_sanitizer(
    "address", "thread",
    reason="runs both suites again in a child under a time limit made for the plain build; "
           "the sanitizer pass runs them itself")
@pytest.mark.long
@pytest.mark.timeout(960)
def test_runtime_tests_then_dataset_command_tests_in_one_process():
    run_pytest_in_child(os.path.join(TESTS, "runtime"), os.path.join(TESTS, "controllers", "dataset"),
                        "--ignore", os.path.abspath(__file__), "--rootdir", TESTS, limit=900, test_limit=240)
