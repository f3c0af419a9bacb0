"""Start-up cost of a zimra process against `python -c pass`, same run.

Figures, each a fresh interpreter per run (median wall time, peak RSS of the
process, CPU time of the child):
- `zimra --help`, the whole process (the console entry's `run` with that
  command line), against `python -c pass`. Target: <= 3x the wall time.
- importing the translate command's module (zimra.__internal.controllers.dataset.setup),
  whole process, against `python -c pass`. Targets: <= 0.1 s wall, <= 40 MiB.

    PYTHONPATH=src python3 benchmarks/bench_startup.py [--runs N] [--tiny]
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

import zimra

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(zimra.__file__)))
PASS = "pass"
HELP = ("import sys\nsys.argv = ['zimra', '--help']\nfrom zimra.__internal.console import run\n"
        "sys.exit(run())")
TRANSLATE_IMPORT = "import zimra.__internal.controllers.dataset.setup"


def one_run(code):
    """(wall seconds, CPU seconds, peak RSS in MiB) of `python -c code`."""
    env = dict(os.environ, PYTHONPATH=ROOT)
    # An installed zimra has its modules' bytecode (pip compiles it): the
    # children may write it, so that no figure includes compiling them.
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    start = time.perf_counter()
    child = subprocess.Popen([sys.executable, "-c", code], env=env, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    # Reaped here, for its resource use: Popen only records the status.
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        raise SystemExit(f"the child failed ({child.returncode}): python -c {code!r}")
    # ru_maxrss is in KiB on Linux.
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024


def measure(codes, runs):
    """Per code, the medians of (wall, CPU, peak RSS) over `runs` processes,
    run in turns so that every code sees the same machine load."""
    found = {code: [] for code in codes}
    for code in codes:
        one_run(code)  # not counted: writes the bytecode, warms the file cache
    for _ in range(runs):
        for code in codes:
            found[code].append(one_run(code))
    return [tuple(statistics.median(values) for values in zip(*found[code])) for code in codes]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=15, help="fresh processes per figure (median)")
    parser.add_argument("--tiny", action="store_true", help="one process per figure")
    options = parser.parse_args()
    runs = 1 if options.tiny else options.runs
    reference, help_, translate = measure([PASS, HELP, TRANSLATE_IMPORT], runs)
    wall, cpu, rss = reference
    print(f"python -c pass: {wall * 1000:.0f} ms wall, {cpu * 1000:.0f} ms CPU, {rss:.0f} MiB peak")
    print(f"zimra --help: {help_[0] * 1000:.0f} ms wall, {help_[2]:.0f} MiB peak; "
          f"ratio {help_[0] / wall:.1f}x python -c pass (target <= 3x), memory {help_[2] / rss:.1f}x")
    print(f"translate path import: {translate[0] * 1000:.0f} ms wall (target <= 100), "
          f"{translate[1] * 1000:.0f} ms CPU, {translate[2]:.0f} MiB peak (target <= 40); "
          f"ratio {translate[0] / wall:.1f}x python -c pass, memory {translate[2] / rss:.1f}x")


if __name__ == "__main__":
    main()
