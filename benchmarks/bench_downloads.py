"""Download throughput of download_file_from_url against curl, same server, same run.

Serves from 127.0.0.1 one 1 GiB file and 1,000 files of 100 KiB, then fetches
them with curl and with download_file_from_url: the big file, the small files
one after the other, and the small files 16 at a time (curl --parallel against
asyncio.gather under a 16-wide semaphore). Prints throughput, the ratio to curl
(target >= 0.8) and the peak memory growth while downloading 256 MiB and 1 GiB
(target: flat in the file size). Files live in a temporary folder that is
deleted at the end.

    PYTHONPATH=src python3 benchmarks/bench_downloads.py [--rounds N]
"""
import argparse
import asyncio
import multiprocessing
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import psutil

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from fakes.files import FileServer  # noqa: E402
from zimra.__internal.utils import http  # noqa: E402

GiB = 1 << 30
SMALL_SIZE = 100 * 1024
SMALL_COUNT = 1000
PARALLEL = 16


def make_file(path, size):
    block = os.urandom(16 << 20)
    with open(path, "wb") as f:
        left = size
        while left:
            f.write(block[: min(left, len(block))])
            left -= min(left, len(block))


def best_times(runs, rounds, clean):
    """Best time of each run, the runs taking turns round after round."""
    best = [float("inf")] * len(runs)
    for _ in range(rounds):
        for index, run in enumerate(runs):
            clean()
            start = time.perf_counter()
            run()
            best[index] = min(best[index], time.perf_counter() - start)
    clean()
    return best


def check_same(a, b):
    if os.path.getsize(a) != os.path.getsize(b):
        raise SystemExit(f"download differs: {a} {b}")


def serve(folder, names, connection):
    """Runs the file server in a process of its own, so that it shares no
    interpreter lock with the downloads being measured."""
    with FileServer(record=False) as server:
        for name in names:
            server.add_file("/" + name, os.path.join(folder, name))
        connection.send(server.base_url)
        connection.recv()


class PeakRss:
    """Samples the process's resident memory while a download runs."""

    def __init__(self):
        self.process = psutil.Process()
        self.base = self.process.memory_info().rss
        self.peak = self.base
        self.running = True
        self.thread = threading.Thread(target=self._sample, daemon=True)

    def _sample(self):
        while self.running:
            self.peak = max(self.peak, self.process.memory_info().rss)
            time.sleep(0.01)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.running = False
        self.thread.join()

    @property
    def growth_mib(self):
        return (self.peak - self.base) / (1 << 20)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    if shutil.which("curl") is None:
        raise SystemExit("curl is needed as the reference")

    root = tempfile.mkdtemp(prefix="zimra-bench-downloads-")
    try:
        served = os.path.join(root, "served")
        out = os.path.join(root, "out")
        os.makedirs(served)
        os.makedirs(out)
        make_file(os.path.join(served, "big.bin"), GiB)
        make_file(os.path.join(served, "medium.bin"), GiB // 4)
        small = os.urandom(SMALL_SIZE)
        names = [f"small-{i:04d}.bin" for i in range(SMALL_COUNT)]
        for name in names:
            with open(os.path.join(served, name), "wb") as f:
                f.write(small)

        def clean():
            shutil.rmtree(out)
            os.makedirs(out)

        loop = asyncio.new_event_loop()
        ours_end, server_end = multiprocessing.Pipe()
        server_process = multiprocessing.get_context("fork").Process(
            target=serve, args=(served, ["big.bin", "medium.bin", *names], server_end), daemon=True
        )
        server_process.start()
        base_url = ours_end.recv()
        try:
            def url(path):
                return base_url + path

            big_url = url("/big.bin")
            big_out = os.path.join(out, "big.bin")

            def curl_big():
                subprocess.run(["curl", "-s", "-f", "-o", big_out, big_url], check=True)
                check_same(big_out, os.path.join(served, "big.bin"))

            def ours_big():
                loop.run_until_complete(
                    http.download_file_from_url(big_url, big_out, with_progress_bar=False, resume=False)
                )
                check_same(big_out, os.path.join(served, "big.bin"))

            config = os.path.join(root, "curl-small.txt")
            with open(config, "w") as f:
                for name in names:
                    f.write(f'url = "{url("/" + name)}"\noutput = "{os.path.join(out, name)}"\n')

            def curl_small(parallel):
                command = ["curl", "-s", "-f", "-K", config]
                if parallel:
                    command[1:1] = ["--parallel", "--parallel-max", str(PARALLEL)]
                subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                check_same(os.path.join(out, names[-1]), os.path.join(served, names[-1]))

            async def fetch_small(parallel):
                async def one(name):
                    await http.download_file_from_url(
                        url("/" + name), os.path.join(out, name), with_progress_bar=False, resume=False
                    )

                if not parallel:
                    for name in names:
                        await one(name)
                    return
                limit = asyncio.Semaphore(PARALLEL)

                async def limited(name):
                    async with limit:
                        await one(name)

                await asyncio.gather(*(limited(name) for name in names))

            def ours_small(parallel):
                loop.run_until_complete(fetch_small(parallel))
                check_same(os.path.join(out, names[-1]), os.path.join(served, names[-1]))

            rounds = args.rounds
            figures = [
                ("1 GiB file", GiB, lambda: curl_big(), lambda: ours_big()),
                (f"{SMALL_COUNT} x 100 KiB, sequential", SMALL_SIZE * SMALL_COUNT,
                 lambda: curl_small(False), lambda: ours_small(False)),
                (f"{SMALL_COUNT} x 100 KiB, {PARALLEL} at a time", SMALL_SIZE * SMALL_COUNT,
                 lambda: curl_small(True), lambda: ours_small(True)),
            ]
            for label, size, curl_run, ours_run in figures:
                reference, ours = best_times([curl_run, ours_run], rounds, clean)
                print(f"{label}: curl {size / reference / 1e6:.0f} MB/s, "
                      f"download_file_from_url {size / ours / 1e6:.0f} MB/s, "
                      f"ratio {reference / ours:.2f} (target >= 0.8)")

            growth = {}
            for name, size in (("medium.bin", GiB // 4), ("big.bin", GiB)):
                clean()
                with PeakRss() as rss:
                    loop.run_until_complete(http.download_file_from_url(
                        url("/" + name), os.path.join(out, name), with_progress_bar=False, resume=False))
                growth[size] = rss.growth_mib
            clean()
            print(f"peak memory growth: {growth[GiB // 4]:.1f} MiB for 256 MiB, "
                  f"{growth[GiB]:.1f} MiB for 1 GiB (target: flat in the file size)")
        finally:
            ours_end.send("stop")
            server_process.join(timeout=10)
            loop.close()
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
