"""A test that hangs where pytest-timeout cannot end it still ends the run,
with every thread's stack printed (tests/hang_backstop.py)."""
import os
import subprocess
import sys
import textwrap

import pytest

from fakes.processes import package_root

TESTS = os.path.dirname(os.path.abspath(__file__))

HANGS = {
    # The alarm of the signal method never reaches the interpreter: the only
    # thread blocks it, as a sanitizer's runtime may hold it on a thread
    # that never wakes.
    "signal": """
        import signal, time

        def test_hangs():
            signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGALRM])
            time.sleep(600)
    """,
    # The thread method's timer needs the GIL, which a native call keeps.
    "thread": """
        import ctypes

        def test_hangs():
            ctypes.PyDLL(None).sleep(600)
    """,
}


@pytest.mark.parametrize("method", sorted(HANGS))
def test_a_hang_that_pytest_timeout_misses_ends_the_run_with_the_stacks(tmp_path, method):
    (tmp_path / "test_hang.py").write_text(textwrap.dedent(HANGS[method]))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([TESTS, package_root()]))
    done = subprocess.run(
        [sys.executable, "-m", "pytest", "-p", "hang_backstop", "-p", "no:cacheprovider", "--rootdir", str(tmp_path),
         "-o", "timeout=1", "-o", f"timeout_method={method}", "-o", "timeout_backstop=1", str(tmp_path)],
        env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 1
    assert "Timeout (0:00:02)!" in done.stderr
    assert 'in test_hangs' in done.stderr
