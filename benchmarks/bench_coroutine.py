"""Cost of awaiting a trivial C++ coroutine against the same `async def`.

Prints one line per figure, with the reference measured in the same run.
Needs the test probe extension (scripts/dev-build, or an install with
ZIMRA_TEST_EXTENSION=ON).
"""
import asyncio
import time

import _zimra_runtime_probe as probe

N = 100_000


async def python_trivial():
    return 1


async def drive(factory):
    for _ in range(N):
        await factory()


def best_of(factory, rounds=5):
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
    reference = best_of(python_trivial)
    native = best_of(probe.trivial)
    print(f"async def await: {reference / N * 1e9:.0f} ns")
    print(f"C++ coroutine await: {native / N * 1e9:.0f} ns")
    print(f"ratio C++/async def: {native / reference:.2f} (target <= 1.5)")


if __name__ == "__main__":
    main()
