"""Download time and memory of download_file_from_url against curl and aria2c, same server, same run.

nginx (nginx_peer.py) serves from 127.0.0.1 one 1 GiB file, 1,000 files of
100 KiB and 10,000 files of 20 KiB. Figures:

- whole process: a fresh interpreter that imports the module and downloads
  the 1 GiB file, against a fresh `curl -o`: our time as a multiple of curl's
  (goal <= 1.0) and the peak RSS of both (goal <= 30 MiB), beside the
  peak RSS of the import alone;
- in process: the big file, the 100 KiB files one after the other and 16 at
  a time, the 20 KiB files 16 and 64 at a time (curl --parallel over a config
  file of URLs against asyncio.gather under a semaphore of the same width),
  the 20 KiB files also against `aria2c -j16`: throughput and the ratio peer
  time / our time (goal >= 1.0; >= 1.1 against curl for 64 at a time);
- the peak memory growth for 256 MiB against 1 GiB and for 1,000 against
  10,000 files (target: flat in the file size and in the file count).

A peer that is not installed is skipped with a line saying so; without nginx
the Python file server of the tests stands in (much slower: its figures
measure the server). Files live in a temporary folder deleted at the end.
Every time is the median of --rounds runs (3) on each side, the sides taking
turns (a peak RSS is the highest of the rounds); each line also says how far
the slowest round was from the fastest (the spread: a wide one says the
machine was busy). A summary of the figures with
a goal closes the output.

    PYTHONPATH=src python3 benchmarks/bench_downloads.py [--rounds N] [--tiny]

--tiny runs every figure once at tiny sizes (CI).
"""
import argparse
import asyncio
import multiprocessing
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import psutil

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

from fakes.files import FileServer  # noqa: E402
from nginx_peer import Nginx, find_peers  # noqa: E402
from timing import alternating, spread  # noqa: E402
from zimra.__internal.utils import http  # noqa: E402

KiB = 1 << 10
MiB = 1 << 20
GiB = 1 << 30
FULL = dict(big=GiB, medium=GiB // 4, small_size=100 * KiB, small_count=1000, tiny_size=20 * KiB, tiny_count=10000)
TINY = dict(big=8 * MiB, medium=2 * MiB, small_size=100 * KiB, small_count=20, tiny_size=20 * KiB, tiny_count=200)
PARALLEL = 16

# What a user's script does: import the module, download one file.
FRESH_DOWNLOAD = """
import asyncio, sys
from zimra.__internal.utils import http
asyncio.run(http.download_file_from_url(sys.argv[1], sys.argv[2], with_progress_bar=False, resume=False))
"""
IMPORT_ONLY = "from zimra.__internal.utils import http"


def make_file(path, size):
    block = os.urandom(min(size, 16 << 20))
    with open(path, "wb") as f:
        left = size
        while left:
            f.write(block[: min(left, len(block))])
            left -= min(left, len(block))


def check_same(a, b):
    if os.path.getsize(a) != os.path.getsize(b):
        raise SystemExit(f"download differs: {a} {b}")


def measured_process(command, **environment):
    """Runs `command` as a fresh process; answers its wall time and its peak
    resident memory in MiB, or None without /usr/bin/time. The process is
    started by /usr/bin/time: a child forked from this interpreter would
    inherit its high-water mark across exec."""
    env = dict(os.environ, **environment)
    timer = "/usr/bin/time" if os.access("/usr/bin/time", os.X_OK) else None
    with tempfile.NamedTemporaryFile("r") as report:
        full = [timer, "-f", "%M", "-o", report.name, *command] if timer else command
        start = time.perf_counter()
        done = subprocess.run(full, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        took = time.perf_counter() - start
        if done.returncode != 0:
            raise SystemExit(f"{command[0]} failed ({done.returncode}): {done.stderr.decode(errors='replace')[-2000:]}")
        rss = int(report.read().split()[-1]) / 1024 if timer else None
    return took, rss


def mib(rss):
    return "unknown (no /usr/bin/time)" if rss is None else f"{rss:.0f} MiB"


def serve(folder, names, connection):
    """The Python file server in a process of its own, when nginx is missing."""
    with FileServer(record=False) as server:
        for name in names:
            server.add_file("/" + name, os.path.join(folder, name))
        connection.send(server.base_url)
        connection.recv()


class PythonServer:
    def __init__(self, folder, names):
        self.ours, theirs = multiprocessing.Pipe()
        self.process = multiprocessing.get_context("fork").Process(target=serve, args=(folder, names, theirs),
                                                                  daemon=True)

    def __enter__(self):
        self.process.start()
        self.base_url = self.ours.recv()
        return self

    def __exit__(self, *exc):
        self.ours.send("stop")
        self.process.join(timeout=10)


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
        return (self.peak - self.base) / MiB


def size_text(size):
    return f"{size // GiB} GiB" if size >= GiB and size % GiB == 0 else f"{size // MiB} MiB"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--tiny", action="store_true", help="every figure once, at tiny sizes")
    args = parser.parse_args()
    sizes = TINY if args.tiny else FULL
    rounds = 1 if args.tiny else args.rounds
    peers, nginx = find_peers("curl", "aria2c")

    big_size, medium_size = sizes["big"], sizes["medium"]
    small_size, small_count = sizes["small_size"], sizes["small_count"]
    tiny_size, tiny_count = sizes["tiny_size"], sizes["tiny_count"]
    root = tempfile.mkdtemp(prefix="zimra-bench-downloads-")
    try:
        served = os.path.join(root, "served")
        out = os.path.join(root, "out")
        os.makedirs(served)
        os.makedirs(out)
        make_file(os.path.join(served, "big.bin"), big_size)
        make_file(os.path.join(served, "medium.bin"), medium_size)
        small = os.urandom(small_size)
        names = [f"small-{i:04d}.bin" for i in range(small_count)]
        for name in names:
            with open(os.path.join(served, name), "wb") as f:
                f.write(small)
        tiny = os.urandom(tiny_size)
        tiny_names = [f"tiny-{i:05d}.bin" for i in range(tiny_count)]
        for name in tiny_names:
            with open(os.path.join(served, name), "wb") as f:
                f.write(tiny)

        # The served files go to disk now: the kernel writing them back
        # during the first figures would slow whichever side it met.
        os.sync()

        def clean():
            shutil.rmtree(out)
            os.makedirs(out)

        server = Nginx(served, nginx) if nginx else PythonServer(served, ["big.bin", "medium.bin", *names, *tiny_names])
        loop = asyncio.new_event_loop()
        with server:
            base_url = server.base_url
            try:
                run_figures(args, rounds, peers, root, served, out, clean, base_url, loop, big_size, medium_size,
                            names, small_size, tiny_names, tiny_size)
            finally:
                loop.close()
    finally:
        shutil.rmtree(root, ignore_errors=True)


def run_figures(args, rounds, peers, root, served, out, clean, base_url, loop, big_size, medium_size, names,
                small_size, tiny_names, tiny_size):
    def url(path):
        return base_url + path

    big_url = url("/big.bin")
    big_out = os.path.join(out, "big.bin")
    big_text = size_text(big_size)

    # Whole process: what a user waits for, and what the machine holds.
    # The child imports the same zimra as this process: the in-place build, or
    # the installed one.
    import zimra

    package_root = os.path.dirname(os.path.dirname(os.path.abspath(zimra.__file__)))
    python_path = os.pathsep.join(filter(None, [package_root, os.environ.get("PYTHONPATH")]))
    ours_process = [sys.executable, "-c", FRESH_DOWNLOAD, big_url, big_out]
    times = {}
    peaks = {}
    for _ in range(rounds):
        runs = [("ours", ours_process, dict(PYTHONPATH=python_path))]
        if peers["curl"]:
            runs.append(("curl", ["curl", "-s", "-f", "-o", big_out, big_url], {}))
        for key, command, environment in runs:
            clean()
            took, rss = measured_process(command, **environment)
            check_same(big_out, os.path.join(served, "big.bin"))
            times.setdefault(key, []).append(took)
            peaks[key] = None if rss is None else max(rss, peaks.get(key) or 0)
    clean()
    _, import_rss = measured_process([sys.executable, "-c", IMPORT_ONLY], PYTHONPATH=python_path)
    ours_time, ours_rss = statistics.median(times["ours"]), peaks["ours"]
    line = f"{big_text} file, fresh process: download_file_from_url {ours_time:.2f} s, peak RSS {mib(ours_rss)} "
    line += f"(goal <= 30 MiB; the import alone {mib(import_rss)})"
    if ours_rss is not None:
        summary.append((f"{big_text} file, fresh process, peak RSS", mib(ours_rss), "<= 30 MiB", ours_rss <= 30))
    if peers["curl"]:
        curl_time, curl_rss = statistics.median(times["curl"]), peaks["curl"]
        line += (f"; curl -o {curl_time:.2f} s, peak RSS {mib(curl_rss)}; "
                 f"time {ours_time / curl_time:.2f}x curl's (goal <= 1.0); spread of the {rounds} rounds: "
                 f"ours {spread(times['ours'])}, curl {spread(times['curl'])}")
        summary.append((f"{big_text} file, fresh process, time", f"{ours_time / curl_time:.2f}x curl's", "<= 1.0x",
                        ours_time / curl_time <= 1.0))
    print(line)

    def curl_big():
        subprocess.run(["curl", "-s", "-f", "-o", big_out, big_url], check=True)
        check_same(big_out, os.path.join(served, "big.bin"))

    def ours_big():
        loop.run_until_complete(http.download_file_from_url(big_url, big_out, with_progress_bar=False, resume=False))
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
            await http.download_file_from_url(url("/" + name), os.path.join(out, name), with_progress_bar=False,
                                              resume=False)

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

    def with_peers(*references):
        return [(name, run) for name, run in references if peers[name.split()[0]]]

    small_count, tiny_count = len(names), len(tiny_names)
    # (label, bytes, peers, our run, goal against curl)
    figures = [
        (f"{big_text} file", big_size, with_peers(("curl", curl_big)), ours_big, 1.0),
        (f"{small_count} x {small_size // KiB} KiB, one after the other", small_size * small_count,
         with_peers(("curl", lambda: curl_many(names, 1))), lambda: ours_many(names, 1), 1.0),
        (f"{small_count} x {small_size // KiB} KiB, {PARALLEL} at a time", small_size * small_count,
         with_peers(("curl", lambda: curl_many(names, PARALLEL))), lambda: ours_many(names, PARALLEL), 1.0),
        (f"{tiny_count} x {tiny_size // KiB} KiB, {PARALLEL} at a time", tiny_size * tiny_count,
         with_peers(("curl", lambda: curl_many(tiny_names, PARALLEL)), ("aria2c -j16", aria2_tiny)),
         lambda: ours_many(tiny_names, PARALLEL), 1.0),
        (f"{tiny_count} x {tiny_size // KiB} KiB, 64 at a time", tiny_size * tiny_count,
         with_peers(("curl", lambda: curl_many(tiny_names, 64)), ("aria2c -j16", aria2_tiny)),
         lambda: ours_many(tiny_names, 64), 1.1),
    ]
    for label, size, references, ours_run, goal in figures:
        rounds_times = list(alternating(dict([*references, ("ours", ours_run)]), rounds, clean).values())
        times = [statistics.median(taken) for taken in rounds_times]
        ours = times[-1]
        parts = [f"{name} {size / took / 1e6:.0f} MB/s" for (name, _), took in zip(references, times)]
        ratios = [f"ratio to {name} {took / ours:.2f}" for (name, _), took in zip(references, times)]
        if not ratios:
            ratios = ["no peer installed"]
        print(f"{label}, in process: {''.join(part + ', ' for part in parts)}download_file_from_url "
              f"{size / ours / 1e6:.0f} MB/s, {', '.join(ratios)} (goal: ratio to curl >= {goal}, "
              f"to aria2c >= 1.0); spread of the {rounds} rounds: "
              + ", ".join(f"{name} {spread(taken)}" for (name, _), taken in zip(references, rounds_times))
              + f"{', ' if references else ''}ours {spread(rounds_times[-1])}")
        for (name, _), took in zip(references, times):
            if name == "curl":
                summary.append((f"{label}, in process", f"{took / ours:.2f}x curl", f">= {goal}x", took / ours >= goal))

    growth = {}
    for name, size in (("medium.bin", medium_size), ("big.bin", big_size)):
        clean()
        with PeakRss() as rss:
            loop.run_until_complete(http.download_file_from_url(
                url("/" + name), os.path.join(out, name), with_progress_bar=False, resume=False))
        growth[size] = rss.growth_mib
    few = max(1, tiny_count // 10)
    for count in (few, tiny_count):
        clean()
        with PeakRss() as rss:
            loop.run_until_complete(fetch_many(tiny_names[:count], 64))
        growth[count] = rss.growth_mib
    clean()
    print(f"peak memory growth: {growth[medium_size]:.1f} MiB for {size_text(medium_size)}, "
          f"{growth[big_size]:.1f} MiB for {big_text} (target: flat in the file size); "
          f"{growth[few]:.1f} MiB for {few:,} files, {growth[tiny_count]:.1f} MiB for "
          f"{tiny_count:,} files, 64 at a time (target: flat in the file count)")
    print("summary:")
    for figure, value, goal, met in summary:
        print(f"  {figure}: {value} (goal {goal}) {'met' if met else 'NOT MET'}")


# (figure, value, goal, met) of every figure with a goal, printed together at
# the end.
summary = []


if __name__ == "__main__":
    main()
