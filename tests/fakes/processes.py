"""Running a fresh interpreter that imports the same zimra as the tests."""
import os
import subprocess
import sys

import zimra


def package_root():
    """The folder holding the `zimra` package under test: src/ in a
    development build, site-packages in an installed one."""
    return os.path.dirname(os.path.dirname(os.path.abspath(zimra.__file__)))


def run_python(code, *flags, check=True, **environment):
    """Runs `code` in a child interpreter (with interpreter `flags` such as
    "-O") and returns the finished process, output captured as text. Keyword
    arguments set environment variables; None removes one. With `check`, a
    failing child raises with its standard error in the message."""
    env = dict(os.environ, PYTHONPATH=package_root())
    for name, value in environment.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    done = subprocess.run([sys.executable, *flags, "-c", code], env=env, capture_output=True,
                          text=True, timeout=120)
    if check and done.returncode != 0:
        raise AssertionError(f"child interpreter failed ({done.returncode}):\n{done.stderr}")
    return done


def run_python_bound_by_modes(code, **environment):
    """run_python, with file modes binding the child even when the tests run
    as root (CI does): the child keeps its user and group but loses the
    capabilities that let root read and search past modes. Skips the test
    where that can't be done here."""
    import shutil

    import pytest

    if os.geteuid() != 0:
        return run_python(code, **environment)
    if shutil.which("setpriv") is None:
        pytest.skip("setpriv, which lets a root child be bound by file modes, is missing")
    bounded = ["setpriv", "--bounding-set=-dac_override,-dac_read_search", sys.executable]
    trial = subprocess.run([*bounded, "-c", "pass"], capture_output=True, text=True)
    if trial.returncode != 0:
        pytest.skip(f"this process cannot drop capabilities: {trial.stderr.strip()}")
    env = dict(os.environ, PYTHONPATH=package_root(), **environment)
    done = subprocess.run([*bounded, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        raise AssertionError(f"child interpreter failed ({done.returncode}):\n{done.stderr}")
    return done


def run_pytest_in_child(*arguments, limit, test_limit, **environment):
    """Runs pytest on `arguments` in a child interpreter, in a session of its
    own, and fails with the tail of its output unless it passes. The child's
    temporary folders live in a folder of its own, removed afterwards, so
    that it never spends its time removing other runs' folders. Each test
    there gets `test_limit` seconds: one that hangs is stopped with every
    thread's stack printed, and the run ends. Past `limit` seconds for the
    whole run (a hang outside any test), the child is sent SIGABRT, which
    prints its threads' stacks too, then killed. Keyword arguments set
    environment variables."""
    import signal
    import tempfile

    env = dict(os.environ, PYTHONPATH=package_root(), **environment)
    with tempfile.TemporaryDirectory(prefix="child-pytest-") as basetemp, tempfile.TemporaryFile("w+") as output:
        # -X faulthandler: the stacks on SIGABRT also after pytest's own
        # handler is gone, in a hang on the way out.
        command = [sys.executable, "-X", "faulthandler", "-m", "pytest", *arguments, "-v", "-p", "no:cacheprovider",
                   "--basetemp", basetemp, "-o", f"timeout={test_limit}", "-o", "timeout_method=thread"]
        child = subprocess.Popen(command, env=env, stdout=output, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            status = child.wait(timeout=limit)
            verdict = f"exited with {status}"
        except subprocess.TimeoutExpired:
            child.send_signal(signal.SIGABRT)
            try:
                child.wait(timeout=30)
            except subprocess.TimeoutExpired:
                pass
            status = None
            verdict = f"still running after {limit} s: stopped"
        finally:
            try:
                os.killpg(child.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            child.wait()
        output.seek(0)
        text = output.read()
    if status != 0:
        raise AssertionError(f"the child pytest {verdict}; the end of its output:\n{text[-30000:]}")
