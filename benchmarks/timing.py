"""Timing shared by the benchmarks: the sides of a figure take turns, round
after round, so that a drift in the machine's speed meets every side alike."""
import time


def alternating(runs, rounds, clean):
    """Every time of each of `runs` ({name: function}), taking turns; `clean`
    runs before each and once at the end."""
    times = {name: [] for name in runs}
    for _ in range(rounds):
        for name, run in runs.items():
            clean()
            start = time.perf_counter()
            run()
            times[name].append(time.perf_counter() - start)
    clean()
    return times


def spread(times):
    """How far the slowest round is from the fastest, in percent of the fastest."""
    return f"{(max(times) / min(times) - 1) * 100:.0f}%"
