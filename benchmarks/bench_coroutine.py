"""Cost of awaiting a trivial C++ coroutine against the same `async def`.

Prints one line per figure, with the reference measured in the same run.
Needs the test probe extension (scripts/dev-build, or an install with
ZIMRA_TEST_EXTENSION=ON). `--tiny` awaits each a few hundred times, once.

    PYTHONPATH=src python3 benchmarks/bench_coroutine.py [--tiny]
"""
import argparse
import asyncio
import time

from zimra import _runtime_probe as probe

N = 100_000


async def python_trivial():
    return 1


async def drive(factory):
    for _ in range(N):
        await factory()


def best_of(factory, rounds):
    loop = asyncio.new_event_loop()
    try:
        best = float("inf")
        for _ in range(rounds):
            start = time.perf_counter()
            loop.run_until_complete(drive(factory))
            best = min(best, time.perf_counter() - start)
        return best
    finally:
        loop.close()


def main():
    global N
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tiny", action="store_true", help="one small round of each")
    options = parser.parse_args()
    rounds = 5
    if options.tiny:
        N, rounds = 500, 1
    reference = best_of(python_trivial, rounds)
    native = best_of(probe.trivial, rounds)
    print(f"async def await: {reference / N * 1e9:.0f} ns")
    print(f"C++ coroutine await: {native / N * 1e9:.0f} ns")
    print(f"ratio C++/async def: {native / reference:.2f} (target <= 1.5)")


if __name__ == "__main__":
    main()
