"""Every benchmark still runs: each script once with --tiny, in a process of
its own. Nothing is timed here and no ratio is checked; a benchmark must exit
0 and print its figures (or say which peer program it lacks)."""
import glob
import os
import subprocess
import sys

import pytest

from fakes.processes import package_root

BENCHMARKS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "benchmarks")
SCRIPTS = sorted(glob.glob(os.path.join(BENCHMARKS, "bench_*.py")))


@pytest.mark.parametrize("script", SCRIPTS, ids=os.path.basename)
def test_the_benchmark_runs_once_at_its_tiny_size(script):
    done = subprocess.run([sys.executable, script, "--tiny"], capture_output=True, text=True, timeout=300,
                          env=dict(os.environ, PYTHONPATH=package_root()), cwd=os.path.dirname(BENCHMARKS))
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip(), "printed no figures"
