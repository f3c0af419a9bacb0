"""Every input of the fuzz corpora (fuzz/corpus/TARGET), the inputs that once
crashed a parser or made it ask for gigabytes included, runs through its
target built with AddressSanitizer and UndefinedBehaviorSanitizer: no
report, no allocation of more than a gibibyte."""
import os
import shutil
import subprocess
import sys

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FUZZ = os.path.join(REPO, "fuzz")
sys.path.insert(0, FUZZ)
from embed_flags import embed_flags  # noqa: E402  (fuzz/ is no package)


def targets():
    """(name, sources and libraries) of each line of fuzz/targets."""
    if not os.path.exists(os.path.join(FUZZ, "targets")):
        return []
    with open(os.path.join(FUZZ, "targets")) as file:
        lines = [line.split() for line in file if line.strip() and not line.startswith("#")]
    return [(words[0], words[1:]) for words in lines]


@pytest.mark.parametrize("target, sources", targets(), ids=[name for name, _ in targets()])
def test_the_corpus_runs_clean_under_the_sanitizers(tmp_path, target, sources):
    compiler = shutil.which("g++") or shutil.which("clang++")
    if compiler is None:
        pytest.skip("no C++ compiler")
    program = str(tmp_path / target)
    # A target that embeds the interpreter (@python) is built against this
    # one; the interpreter keeps its allocations for good, so no leak check.
    embeds = "@python" in sources
    sources = [word for word in sources if word != "@python"] + (embed_flags() if embeds else [])
    built = subprocess.run(
        [compiler, "-std=c++20", "-g", "-O1", "-fsanitize=address,undefined", "-fno-sanitize-recover=all",
         f"-I{REPO}/src", f"-I{REPO}/src/native", os.path.join(FUZZ, target + ".cpp"),
         os.path.join(FUZZ, "replay_main.cpp"),
         *[source if source.startswith("-") else os.path.join(REPO, source) for source in sources],
         "-o", program],
        capture_output=True, text=True, timeout=600)
    assert built.returncode == 0, built.stderr
    folder = os.path.join(FUZZ, "corpus", target)
    inputs = [os.path.join(folder, name) for name in sorted(os.listdir(folder))]
    assert inputs
    leaks = 0 if embeds else 1
    env = dict(os.environ, ASAN_OPTIONS=f"detect_leaks={leaks}:max_allocation_size_mb=1024:allocator_may_return_null=0",
               UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1")
    done = subprocess.run([program, *inputs], capture_output=True, text=True, timeout=600, env=env)
    assert (done.returncode, done.stderr) == (0, "")
