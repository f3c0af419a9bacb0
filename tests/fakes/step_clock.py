"""How long a step held its event loop's thread, apart from the machine's
load.

A step's wall time is, for the loop's thread, the sum of three parts: it
ran (its CPU time), it sat ready while other work had the processors (the
scheduler's run-queue wait, the second field of /proc's schedstat), or it
slept. Only the first and the last can be the step's doing. A slept part is
the step's fault when it waited for a timer, a peer, a disk or a lock whose
holder works or sleeps; it is the machine's when what the thread waited for
was itself queued: the GIL or a lock held by a thread that was preempted, a
thread the step started (threading's start waits for the new thread to run
once). Which thread the loop's thread waited for is not known, so the slept
part is forgiven only up to the run-queue time that the process's other
threads gained meanwhile: a step that sleeps while no thread of ours waits
for a processor (on a quiet machine, always) is charged in full. The price:
on a loaded machine, a step that blocks while a busy thread of ours waits
for a processor is forgiven up to that thread's wait; the quiet runs and
the blocking that no busy thread overlaps still catch it.

The alternatives fall short: CPU time alone misses a step that blocks; a
step cannot be run twice to time it again; a fixed allowance for the GIL
(one switch interval per wake-up) misses that a lock's holder, or a new
thread, may wait for a processor far longer.

The kernel adds to a thread's run-queue count when it gets back on a
processor, so a thread's own count and clocks are read together only when
no wait ended between the reads. Where /proc has no schedstat, no wait is
known and the step's time is its wall time.
"""
import os
import threading
import time

_own = threading.local()


def _delay(fd):
    """The thread's run-queue wait so far, in seconds (0 where unknown)."""
    try:
        return int(os.pread(fd, 128, 0).split()[1]) / 1e9
    except (OSError, IndexError, ValueError):
        return 0.0


def _own_schedstat():
    fd = getattr(_own, "fd", None)
    if fd is None:
        try:
            fd = os.open(f"/proc/self/task/{threading.get_native_id()}/schedstat", os.O_RDONLY)
        except OSError:
            fd = -1
        _own.fd = fd
    return fd


class _Mark:
    __slots__ = ("wall", "cpu", "queued", "others")

    def __init__(self, others):
        fd = _own_schedstat()
        while True:
            queued = _delay(fd) if fd >= 0 else 0.0
            self.wall, self.cpu = time.monotonic(), time.thread_time()
            if fd < 0 or _delay(fd) == queued:
                break
        self.queued = queued
        self.others = others


class _OtherThreads:
    """The run-queue waits of the process's threads but the calling one,
    with a schedstat file kept open per thread while it lives."""

    def __init__(self):
        self.files = {}

    def queued(self):
        me = str(threading.get_native_id())
        try:
            alive = set(os.listdir("/proc/self/task"))
        except OSError:
            return {}
        for tid in set(self.files) - alive:
            os.close(self.files.pop(tid))
        waits = {}
        for tid in alive:
            if tid == me:
                continue
            fd = self.files.get(tid)
            if fd is None:
                try:
                    fd = self.files[tid] = os.open(f"/proc/self/task/{tid}/schedstat", os.O_RDONLY)
                except OSError:
                    continue
            waits[tid] = _delay(fd)
        return waits

    def close(self):
        for fd in self.files.values():
            os.close(fd)
        self.files.clear()


class StepClock:
    """start() before a step and held(start, limit) after it, on the loop's
    thread: the seconds the step held that thread, load left out. The other
    threads' waits are looked at only for a step that would reach `limit`
    without them. `parts` says what the last step's time was made of, for a
    report: (ran, queued, slept, other threads queued), in seconds."""

    def __init__(self):
        self._others = _OtherThreads()
        self.parts = (0.0, 0.0, 0.0, 0.0)

    def start(self):
        return _Mark(self._others.queued())

    def held(self, start, limit):
        end = _Mark(None)
        held = end.wall - start.wall - (end.queued - start.queued)
        slept = held - (end.cpu - start.cpu)
        self.parts = (end.cpu - start.cpu, end.queued - start.queued, max(slept, 0.0), 0.0)
        if held < limit or slept <= 0:
            return held
        # A thread born during the step waited for all it has waited.
        before = start.others
        behind = sum(queued - before.get(tid, 0.0) for tid, queued in self._others.queued().items())
        self.parts = self.parts[:3] + (max(behind, 0.0),)
        return held - min(slept, max(behind, 0.0))

    def close(self):
        self._others.close()
