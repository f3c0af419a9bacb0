"""Download throughput of download_file_from_url against curl and aria2c, same server, same run.

Serves from 127.0.0.1 one 1 GiB file, 1,000 files of 100 KiB and 10,000 files
of 20 KiB, then fetches them with curl and with download_file_from_url: the big
file, the 100 KiB files one after the other and 16 at a time, and the 20 KiB
files 16 and 64 at a time (curl --parallel against asyncio.gather under a
semaphore of the same width); the 20 KiB files also with `aria2c -j16`. Prints
throughput and the ratio to each reference (target >= 1.0), and the peak memory
growth for 256 MiB against 1 GiB and for 1,000 against 10,000 files (target:
flat in the file size and in the file count). Files live in a temporary folder
that is deleted at the end.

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
TINY_SIZE = 20 * 1024
TINY_COUNT = 10000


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
    parser.add_argument("--rounds", type=int, default=1)
    args = parser.parse_args()
    for program in ("curl", "aria2c"):
        if shutil.which(program) is None:
            raise SystemExit(f"{program} is needed as a reference (Debian packages curl, aria2)")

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
        tiny = os.urandom(TINY_SIZE)
        tiny_names = [f"tiny-{i:05d}.bin" for i in range(TINY_COUNT)]
        for name in tiny_names:
            with open(os.path.join(served, name), "wb") as f:
                f.write(tiny)

        def clean():
            shutil.rmtree(out)
            os.makedirs(out)

        loop = asyncio.new_event_loop()
        ours_end, server_end = multiprocessing.Pipe()
        server_process = multiprocessing.get_context("fork").Process(
            target=serve, args=(served, ["big.bin", "medium.bin", *names, *tiny_names], server_end), daemon=True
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

            def curl_config(file_names):
                config = os.path.join(root, f"curl-{len(file_names)}.txt")
                with open(config, "w") as f:
                    for name in file_names:
                        f.write(f'url = "{url("/" + name)}"\noutput = "{os.path.join(out, name)}"\n')
                return config

            def aria2_input(file_names):
                listing = os.path.join(root, f"aria2-{len(file_names)}.txt")
                with open(listing, "w") as f:
                    for name in file_names:
                        f.write(f"{url('/' + name)}\n  out={name}\n")
                return listing

            configs = {len(names): curl_config(names), len(tiny_names): curl_config(tiny_names)}

            def curl_many(file_names, parallel):
                command = ["curl", "-s", "-f", "-K", configs[len(file_names)]]
                if parallel > 1:
                    command[1:1] = ["--parallel", "--parallel-max", str(parallel)]
                subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                check_same(os.path.join(out, file_names[-1]), os.path.join(served, file_names[-1]))

            tiny_listing = aria2_input(tiny_names)

            def aria2_tiny():
                subprocess.run(["aria2c", "-q", "-i", tiny_listing, "-j", str(PARALLEL), "-d", out,
                                "--allow-overwrite=true", "--auto-file-renaming=false", "--file-allocation=none"],
                               check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                check_same(os.path.join(out, tiny_names[-1]), os.path.join(served, tiny_names[-1]))

            async def fetch_many(file_names, parallel):
                async def one(name):
                    await http.download_file_from_url(
                        url("/" + name), os.path.join(out, name), with_progress_bar=False, resume=False
                    )

                if parallel == 1:
                    for name in file_names:
                        await one(name)
                    return
                limit = asyncio.Semaphore(parallel)

                async def limited(name):
                    async with limit:
                        await one(name)

                await asyncio.gather(*(limited(name) for name in file_names))

            def ours_many(file_names, parallel):
                loop.run_until_complete(fetch_many(file_names, parallel))
                check_same(os.path.join(out, file_names[-1]), os.path.join(served, file_names[-1]))

            rounds = args.rounds
            figures = [
                ("1 GiB file", GiB, [("curl", curl_big)], ours_big),
                (f"{SMALL_COUNT} x 100 KiB, sequential", SMALL_SIZE * SMALL_COUNT,
                 [("curl", lambda: curl_many(names, 1))], lambda: ours_many(names, 1)),
                (f"{SMALL_COUNT} x 100 KiB, {PARALLEL} at a time", SMALL_SIZE * SMALL_COUNT,
                 [("curl", lambda: curl_many(names, PARALLEL))], lambda: ours_many(names, PARALLEL)),
                (f"{TINY_COUNT} x 20 KiB, {PARALLEL} at a time", TINY_SIZE * TINY_COUNT,
                 [("curl", lambda: curl_many(tiny_names, PARALLEL)), ("aria2c -j16", aria2_tiny)],
                 lambda: ours_many(tiny_names, PARALLEL)),
                (f"{TINY_COUNT} x 20 KiB, 64 at a time", TINY_SIZE * TINY_COUNT,
                 [("curl", lambda: curl_many(tiny_names, 64)), ("aria2c -j16", aria2_tiny)],
                 lambda: ours_many(tiny_names, 64)),
            ]
            for label, size, references, ours_run in figures:
                times = best_times([run for _, run in references] + [ours_run], rounds, clean)
                ours = times[-1]
                parts = [f"{name} {size / took / 1e6:.0f} MB/s" for (name, _), took in zip(references, times)]
                ratios = [f"ratio to {name} {took / ours:.2f}" for (name, _), took in zip(references, times)]
                print(f"{label}: {', '.join(parts)}, download_file_from_url {size / ours / 1e6:.0f} MB/s, "
                      f"{', '.join(ratios)} (target >= 1.0)")

            growth = {}
            for name, size in (("medium.bin", GiB // 4), ("big.bin", GiB)):
                clean()
                with PeakRss() as rss:
                    loop.run_until_complete(http.download_file_from_url(
                        url("/" + name), os.path.join(out, name), with_progress_bar=False, resume=False))
                growth[size] = rss.growth_mib
            for count in (1000, TINY_COUNT):
                clean()
                with PeakRss() as rss:
                    loop.run_until_complete(fetch_many(tiny_names[:count], 64))
                growth[count] = rss.growth_mib
            clean()
            print(f"peak memory growth: {growth[GiB // 4]:.1f} MiB for 256 MiB, "
                  f"{growth[GiB]:.1f} MiB for 1 GiB (target: flat in the file size); "
                  f"{growth[1000]:.1f} MiB for 1,000 files, {growth[TINY_COUNT]:.1f} MiB for "
                  f"{TINY_COUNT:,} files, 64 at a time (target: flat in the file count)")
        finally:
            ours_end.send("stop")
            server_process.join(timeout=10)
            loop.close()
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
