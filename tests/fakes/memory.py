"""Memory the tests share with every other test run on the machine.

The suite runs side by side (pytest-xdist), and CI runs the two sanitizer
passes at the same time: a few steps that each need gigabytes, meeting by
chance, were enough for the kernel's out-of-memory killer to end workers of
both passes in the middle of unrelated tests. Such steps take turns through
one lock file of the machine's, which every run finds at the same path
whatever its temporary folder."""
import contextlib
import fcntl
import os

LOCK_PATH = os.environ.get("ZIMRA_TEST_MEMORY_LOCK", "/tmp/zimra-tests-memory.lock")


@contextlib.contextmanager
def heavy_memory():
    """Holds the machine's turn for a step of gigabytes while it runs."""
    with open(LOCK_PATH, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)


def available_bytes():
    """What the kernel says it can hand out without swapping (MemAvailable)."""
    with open("/proc/meminfo") as meminfo:
        for line in meminfo:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return None


def workers_for(processors, environ=os.environ):
    """How many side-by-side workers a run may start: one per processor, as
    long as each has the memory its kind of run grows to by its end
    (ZIMRA_TEST_WORKER_GB, set by the sanitizer passes, whose workers keep
    freed memory in quarantine and carry shadow memory), out of its share of
    what is available (ZIMRA_TEST_MEMORY_SHARE: 2 when two passes run at
    once). At least one."""
    per_worker = float(environ.get("ZIMRA_TEST_WORKER_GB") or 0) * 2**30
    available = available_bytes()
    if not per_worker or not available:
        return max(1, processors)
    share = available / max(1.0, float(environ.get("ZIMRA_TEST_MEMORY_SHARE") or 1))
    return max(1, min(processors, int(share // per_worker)))
