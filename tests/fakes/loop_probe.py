"""Whether an event loop goes on while a slow call is in progress.

A fake that stands for slow work (a request, a container start, a model's
inference) asks the probe from inside the call: the probe hands the loop a
callback and waits for it to run. Work awaited on a worker thread sees it
run; work done on the loop's own thread holds the loop, so the callback
cannot run, and the probe says so at once instead of waiting.

    probe = LoopProbe(loop)            # made on the loop's thread
    def detect(image):
        probe.note("detect")           # in the fake
    ...
    assert probe.held == []            # no call held the loop
"""
import threading


class LoopProbe:
    def __init__(self, loop, patience=10.0):
        self.loop = loop
        self.loop_thread = threading.get_ident()
        # Only a wait in vain lasts this long: a loop that runs answers at once.
        self.patience = patience
        self.notes = []

    def ran_meanwhile(self):
        """True once the loop has run a callback handed to it now."""
        if threading.get_ident() == self.loop_thread:
            return False
        ran = threading.Event()
        try:
            self.loop.call_soon_threadsafe(ran.set)
        except RuntimeError:  # the loop is closed
            return False
        return ran.wait(self.patience)

    def note(self, name):
        self.notes.append((name, self.ran_meanwhile()))

    @property
    def held(self):
        """The names of the calls during which the loop did not run."""
        return [name for name, ran in self.notes if not ran]

    @property
    def names(self):
        return [name for name, _ in self.notes]


def slow_call(probe, hold, record, name):
    """What a fake's slow call does while it runs: the probe's look at the
    loop (when there is a probe), then the wait for its hold (when the test
    holds it), with ("returned", name) in `record` once it lets go."""
    if probe is not None:
        probe.note(name)
    if name in hold:
        hold[name].wait(timeout=10)
        record.append(("returned", name))
