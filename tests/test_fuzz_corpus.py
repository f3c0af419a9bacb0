"""Every input of the fuzz corpora (fuzz/corpus/TARGET), the inputs that once
crashed a parser or made it ask for gigabytes included, runs through its
target built with AddressSanitizer and UndefinedBehaviorSanitizer: no
report, no allocation of more than a gibibyte."""
import os
import shutil
import subprocess

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FUZZ = os.path.join(REPO, "fuzz")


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
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=1:max_allocation_size_mb=1024:allocator_may_return_null=0",
               UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1")
    done = subprocess.run([program, *inputs], capture_output=True, text=True, timeout=600, env=env)
    assert (done.returncode, done.stderr) == (0, "")
