"""Dataset pull against aria2c, same server, same run.

A file server in a process of its own serves, from 127.0.0.1, 10,000 files of
20 KiB and 50 files of 20 MiB. Each set is pulled by DatasetInstaller (the
whole pull: manifest, sync, downloads) with 16 downloads at a time, and by
`aria2c -j16` from a list of the same URLs. Prints the best time of each, the
ratio aria2c time / pull time (targets: >= 1.0 for the small files, >= 0.9
for the large ones) and the most requests the server saw at once (must be
min(16, files)). Then re-pulls an unchanged manifest of 50,000 entries and
prints its time against the 2 s budget and the number of files fetched (0).

    PYTHONPATH=src python3 benchmarks/bench_dataset_pull.py [--rounds N]
"""
import argparse
import asyncio
import hashlib
import json
import multiprocessing
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from fakes.dataset_store import Connector, pull_args  # noqa: E402
from fakes.files import FileServer  # noqa: E402

KiB = 1024
MiB = 1024 * KiB
LIMIT = 16
SETS = [("10,000 files of 20 KiB", 10_000, 20 * KiB, 1.0), ("50 files of 20 MiB", 50, 20 * MiB, 0.9)]
UNCHANGED_ENTRIES = 50_000
UNCHANGED_BUDGET = 2.0


def serve(routes, connection):
    """Serves each URL path from its file on disk, in a process of its own so
    that it shares no interpreter lock with the pull being measured. Answers
    "peak" with the most requests in flight since the last "peak"."""
    with FileServer(record=False) as server:
        for path, source in routes.items():
            server.add_file(path, source)
        connection.send(server.base_url)
        while True:
            command = connection.recv()
            if command == "peak":
                connection.send(server.peak_in_flight)
                server.peak_in_flight = 0
            else:
                return


def write_random(path, size):
    with open(path, "wb") as file:
        file.write(os.urandom(size))


def run_pull(setup, url, limit):
    installer = setup.DatasetInstaller(pull_args(), parallel_files_count=limit)
    setup.dataset_connector = Connector(url)
    loop = asyncio.get_event_loop()

    async def pulled():
        await installer.install()
        while installer.installing:
            await asyncio.sleep(0.001)

    loop.run_until_complete(pulled())
    if installer.error is not None:
        raise SystemExit(f"pull failed: {installer.error!r}")


def quietly(function, *args):
    """Runs `function` with standard output and error sent to /dev/null (the
    pull's bars and lines would otherwise be part of the measurement)."""
    saved = os.dup(1), os.dup(2)
    null = os.open(os.devnull, os.O_WRONLY)
    sys.stdout.flush()
    sys.stderr.flush()
    os.dup2(null, 1)
    os.dup2(null, 2)
    try:
        return function(*args)
    finally:
        sys.stdout.flush()
        sys.stderr.flush()
        os.dup2(saved[0], 1)
        os.dup2(saved[1], 2)
        for descriptor in (*saved, null):
            os.close(descriptor)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    options = parser.parse_args()
    if shutil.which("aria2c") is None:
        raise SystemExit("aria2c is needed (Debian package aria2)")

    work = tempfile.mkdtemp(prefix="bench-pull-")
    home = os.path.join(work, "home")
    os.environ["ZIMRA_HOME"] = home
    from zimra.__internal.controllers.dataset import setup

    try:
        sources = os.path.join(work, "sources")
        os.makedirs(sources)
        routes = {}
        manifests = []
        for number, (title, count, size, target) in enumerate(SETS):
            # One source file per set: the server sends it for every URL.
            source = os.path.join(sources, f"set{number}.bin")
            write_random(source, size)
            etag = hashlib.md5(open(source, "rb").read()).hexdigest()
            names = {f"train/images/{n:05}.jpg": f"/set{number}/{n}" for n in range(count)}
            for path in names.values():
                routes[path] = source
            manifests.append((title, count, target, names, etag, f"/set{number}/manifest.json"))
        big_manifest = os.path.join(sources, "unchanged.json")
        unchanged = {"files": {f"train/images/{n:06}.jpg": {"url": f"http://127.0.0.1:9/{n}", "etag": str(n)}
                               for n in range(UNCHANGED_ENTRIES)}, "classes": pull_args().classes}
        with open(big_manifest, "w") as file:
            json.dump(unchanged, file)
        routes["/unchanged.json"] = big_manifest

        # The manifests name the server's URLs, known only once it listens:
        # the server serves them from disk, so they are filled in after it
        # has started.
        ours, theirs = multiprocessing.Pipe()
        manifest_files = {}
        for title, count, target, names, etag, manifest_path in manifests:
            manifest_files[manifest_path] = os.path.join(sources, manifest_path.strip("/").replace("/", "-"))
            routes[manifest_path] = manifest_files[manifest_path]
            with open(manifest_files[manifest_path], "w") as file:
                file.write("{}")
        server = multiprocessing.Process(target=serve, args=(routes, theirs), daemon=True)
        server.start()
        base = ours.recv()
        for title, count, target, names, etag, manifest_path in manifests:
            with open(manifest_files[manifest_path], "w") as file:
                json.dump({"files": {name: {"url": base + path, "etag": etag} for name, path in names.items()},
                           "classes": pull_args().classes}, file)

        folder = os.path.join(home, ".zimra", "computer-vision", "object-detection", "datasets", "cats")
        aria_folder = os.path.join(work, "aria2c")

        def clean():
            shutil.rmtree(folder, ignore_errors=True)
            shutil.rmtree(aria_folder, ignore_errors=True)
            os.makedirs(aria_folder)

        for title, count, target, names, etag, manifest_path in manifests:
            url_list = os.path.join(work, "urls.txt")
            with open(url_list, "w") as file:
                for name, path in names.items():
                    file.write(f"{base}{path}\n  out={name}\n")
            aria2c = ["aria2c", f"-j{LIMIT}", "-i", url_list, "-d", aria_folder, "-q",
                      "--file-allocation=none", "--allow-overwrite=true", "--auto-file-renaming=false",
                      "--max-connection-per-server=1", "--split=1"]
            best_pull = best_aria = float("inf")
            peak = 0
            for _ in range(options.rounds):
                clean()
                ours.send("peak")
                ours.recv()
                start = time.perf_counter()
                quietly(run_pull, setup, base + manifest_path, LIMIT)
                best_pull = min(best_pull, time.perf_counter() - start)
                ours.send("peak")
                peak = max(peak, ours.recv())
                pulled = os.path.join(folder, "formats", "zimra", "train", "images")
                if len(os.listdir(pulled)) != count:
                    raise SystemExit(f"{title}: the pull left {len(os.listdir(pulled))} files")
                clean()
                start = time.perf_counter()
                subprocess.run(aria2c, check=True, stdout=subprocess.DEVNULL)
                best_aria = min(best_aria, time.perf_counter() - start)
            clean()
            ratio = best_aria / best_pull
            print(f"{title}, limit {LIMIT}: pull {best_pull:.2f} s, aria2c -j{LIMIT} {best_aria:.2f} s, "
                  f"ratio {ratio:.2f} (target >= {target}), "
                  f"peak in flight {peak} (expected {min(LIMIT, count)})")

        # An unchanged re-pull: the previous manifest equals the new one.
        dataset = os.path.join(folder, "formats", "zimra")
        os.makedirs(dataset)
        shutil.copyfile(big_manifest, os.path.join(dataset, "manifest.json"))
        start = time.perf_counter()
        quietly(run_pull, setup, base + "/unchanged.json", 500)
        took = time.perf_counter() - start
        fetched = sum(len(names) for _, _, names in os.walk(dataset)) - 2  # manifest, configuration
        print(f"unchanged re-pull of {UNCHANGED_ENTRIES:,} entries: {took:.2f} s, "
              f"ratio to the {UNCHANGED_BUDGET:.0f} s budget {took / UNCHANGED_BUDGET:.2f} (target < 1), "
              f"files fetched {fetched} (expected 0)")
        ours.send("stop")
        server.join()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
