"""Dataset pull against aria2c and curl, same server, same run.

nginx (nginx_peer.py) serves, from 127.0.0.1, 10,000 files of 20 KiB and 50
files of 20 MiB. Each set is pulled by DatasetInstaller (the whole pull:
manifest, sync, downloads) with 16 downloads at a time, by `aria2c -j16` from
a list of the same URLs and by `curl --parallel --parallel-max 16` from a
config file of them. Prints the best time of each (best of 3 on every side)
and the ratios peer time / pull time (goal against curl: >= 1.0 for both
sets). One more pull of each set, untimed, runs with a task ticking on the
loop every millisecond and prints the loop's longest stall (goal: <= 50 ms:
the agent answers the platform while it pulls); one more goes to the Python
file server of the tests, which counts the requests in flight: the most at
once must be min(16, files). Then re-pulls an unchanged manifest of 100,000
entries and prints its time against the 2 s budget, the loop's longest
stall (<= 50 ms) and the number of files fetched (0).

Then the pull as it meets cloud storage: the 20 KiB set again, one big file
(1 GiB) downloaded alone, and one of the size from which a lone download may
be shared among connections (http.SLICED_DOWNLOAD_SIZE, 64 MiB; over this
link its first connection has nearly all of it before another could answer),
through a relay (delay_relay.py) that holds
every chunk 25 ms in each direction (a 50 ms round trip, and one more for
each new connection; behind each of the relay's processes an nginx of one
worker, so that the connections of a burst are served on as many cores),
over HTTP and over HTTPS (nginx with a self-signed
certificate made at the start, added to the usual trust store, which the
pull is given through SSL_CERT_FILE and curl through --cacert; each new
connection pays its TLS handshake). Before each run the relay closes every
connection through it: the pull's process would otherwise keep those of its
previous run, and each run pays its connections and handshakes, as curl's
new process does.
The pull asks for its default number of downloads at once; the downloads'
engine moves at most http.transfers_at_once() of them (printed), and that
is the number in flight the pull really keeps. `curl --parallel
--parallel-max` with the same number, `--http1.1`, fetches the same URLs
through the same relay (over HTTPS also curl with HTTP/2, every transfer
multiplexed on one connection, for reference). Each time is set against the
latency floor: files x round trip / transfers in flight, plus the bytes at
the link's rate, that rate being what `curl -o /dev/null` gets through the
relay for the big file (printed beside the same through the relay without
delay and straight from nginx, which show what the relay itself costs).
Goals: at most 1.2x the floor (the medium file: its floor is shown only),
at least 1.0x curl. Beside the big file's download run http.DOWNLOAD_SLICES
curls at once, each given one part's range before it starts: what the
download's connections could do if the size were known before the first
answer. That is a reference, with no goal.

A peer that is not installed is skipped with a line saying so; without nginx
the Python file server serves the timed pulls too (its figures then measure
the server).

    PYTHONPATH=src python3 benchmarks/bench_dataset_pull.py [--rounds N] [--tiny]

--tiny runs every figure once at tiny sizes (CI).
"""
import argparse
import asyncio
import contextlib
import hashlib
import json
import multiprocessing
import os
import shutil
import subprocess
import sys
import tempfile
import time

import certifi

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

from delay_relay import PROCESSES as RELAY_PROCESSES, DelayRelay  # noqa: E402
from fakes.dataset_store import Connector, pull_args  # noqa: E402
from fakes.files import FileServer  # noqa: E402
from nginx_peer import Nginx, find_peers, make_certificate  # noqa: E402
from timing import alternating, spread  # noqa: E402

KiB = 1024
MiB = 1024 * KiB
LIMIT = 16
GiB = 1024 * MiB
# The first set is also pulled over the delaying link, beside one big file.
FULL = dict(sets=[("10,000 files of 20 KiB", 10_000, 20 * KiB, 1.0), ("50 files of 20 MiB", 50, 20 * MiB, 1.0)],
            unchanged=100_000, big=GiB)
TINY = dict(sets=[("200 files of 20 KiB", 200, 20 * KiB, 1.0), ("4 files of 1 MiB", 4, MiB, 1.0)], unchanged=2_000,
            big=8 * MiB)
# The link to cloud storage: its delay each way.
DELAY = 0.025
# curl's most transfers at once (--parallel-max).
CURL_MOST_IN_FLIGHT = 300
NETWORK_GOALS = dict(floor=1.2, curl=1.0)
UNCHANGED_BUDGET = 2.0
STALL_GOAL = 0.050


def serve(routes, connection):
    """Serves each URL path from its file on disk, in a process of its own so
    that it shares no interpreter lock with the pull. Answers "peak" with the
    most requests in flight since the last "peak"."""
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


class PythonServer:
    def __init__(self, routes):
        self.ours, theirs = multiprocessing.Pipe()
        self.process = multiprocessing.Process(target=serve, args=(routes, theirs), daemon=True)

    def __enter__(self):
        self.process.start()
        self.base_url = self.ours.recv()
        return self

    def peak(self):
        self.ours.send("peak")
        return self.ours.recv()

    def __exit__(self, *exc):
        self.ours.send("stop")
        self.process.join(timeout=10)


def write_random(path, size):
    with open(path, "wb") as file:
        for start in range(0, size, 16 * MiB):
            file.write(os.urandom(min(16 * MiB, size - start)))


def run_pull(setup, url, limit, ticking=False):
    """Pulls, `limit` downloads at once (None: the installer's default); with
    `ticking`, answers the loop's longest stall in seconds: the longest gap
    between the turns of a task that asks to run every millisecond."""
    asked = {} if limit is None else {"parallel_files_count": limit}
    installer = setup.DatasetInstaller(pull_args(), **asked)
    setup.dataset_connector = Connector(url)
    loop = asyncio.get_event_loop()
    longest = [0.0]

    async def tick():
        last = time.perf_counter()
        while True:
            await asyncio.sleep(0.001)
            now = time.perf_counter()
            longest[0] = max(longest[0], now - last)
            last = now

    async def pulled():
        ticker = asyncio.ensure_future(tick()) if ticking else None
        await installer.install()
        await asyncio.wait([installer.task])
        if ticker is not None:
            ticker.cancel()

    loop.run_until_complete(pulled())
    if installer.error is not None:
        raise SystemExit(f"pull failed: {installer.error!r}")
    return longest[0]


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


def write_manifest(path, base, names, etag):
    with open(path, "w") as file:
        json.dump({"files": {name: {"url": base + url_path, "etag": etag} for name, url_path in names.items()},
                   "classes": pull_args().classes}, file)


# (figure, value, goal, met) of every figure with a goal, printed together at
# the end.
summary = []


def print_summary():
    print("summary:")
    for figure, value, goal, met in summary:
        print(f"  {figure}: {value} (goal {goal}) {'met' if met else 'NOT MET'}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--tiny", action="store_true", help="every figure once, at tiny sizes")
    options = parser.parse_args()
    sizes = TINY if options.tiny else FULL
    rounds = 1 if options.tiny else options.rounds
    peers, nginx = find_peers("aria2c", "curl")

    work = tempfile.mkdtemp(prefix="bench-pull-")
    home = os.path.join(work, "home")
    os.environ["ZIMRA_HOME"] = home
    from zimra.__internal.controllers.dataset import setup

    try:
        # The served folder: one source file per set, linked under every URL
        # path of the set, and the manifests, written once the servers'
        # addresses are known.
        served = os.path.join(work, "served")
        os.makedirs(served)
        routes = {}
        sets = []
        for number, (title, count, size, target) in enumerate(sizes["sets"]):
            source = os.path.join(served, f"set{number}.bin")
            write_random(source, size)
            with open(source, "rb") as file:
                etag = hashlib.md5(file.read()).hexdigest()
            os.makedirs(os.path.join(served, f"set{number}"))
            names = {f"train/images/{n:05}.jpg": f"/set{number}/{n}" for n in range(count)}
            for url_path in names.values():
                os.symlink(source, served + url_path)
                routes[url_path] = source
            sets.append((title, count, target, names, etag, number))
        unchanged_path = os.path.join(served, "unchanged.json")
        unchanged = {"files": {f"train/images/{n:06}.jpg": {"url": f"http://127.0.0.1:9/{n}", "etag": str(n)}
                               for n in range(sizes["unchanged"])}, "classes": pull_args().classes}
        with open(unchanged_path, "w") as file:
            json.dump(unchanged, file)
        routes["/unchanged.json"] = unchanged_path
        for title, count, target, names, etag, number in sets:
            for kind in ("timed", "counted"):
                path = os.path.join(served, f"set{number}-{kind}.json")
                with open(path, "w") as file:
                    file.write("{}")
                routes[f"/set{number}-{kind}.json"] = path

        counting = PythonServer(routes)
        timed = Nginx(served, nginx) if nginx else counting
        with counting:
            with timed if timed is not counting else _Same():
                for title, count, target, names, etag, number in sets:
                    write_manifest(os.path.join(served, f"set{number}-timed.json"), timed.base_url, names, etag)
                    write_manifest(os.path.join(served, f"set{number}-counted.json"), counting.base_url, names, etag)
                run_sets(setup, home, work, sets, timed.base_url, counting, rounds, peers)
                run_unchanged(setup, home, timed.base_url, unchanged_path, sizes["unchanged"])
                if nginx:
                    run_network(setup, home, work, served, nginx, timed, sets[0], sizes["big"], rounds, peers)
                else:
                    print("the figures over a delaying link need nginx: skipped")
        print_summary()
    finally:
        shutil.rmtree(work, ignore_errors=True)


class _Same:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        pass


def dataset_folder(home):
    return os.path.join(home, ".zimra", "computer-vision", "object-detection", "datasets", "cats")


def run_sets(setup, home, work, sets, base, counting, rounds, peers):
    folder = dataset_folder(home)
    peer_folder = os.path.join(work, "peer")

    def clean():
        shutil.rmtree(folder, ignore_errors=True)
        shutil.rmtree(peer_folder, ignore_errors=True)
        os.makedirs(peer_folder)

    for title, count, target, names, etag, number in sets:
        url_list = os.path.join(work, "urls.txt")
        with open(url_list, "w") as file:
            for name, path in names.items():
                file.write(f"{base}{path}\n  out={name}\n")
        curl_config = os.path.join(work, "curl.txt")
        with open(curl_config, "w") as file:
            for name, path in names.items():
                file.write(f'url = "{base}{path}"\noutput = "{os.path.join(peer_folder, name)}"\n')
        commands = {
            "aria2c": ["aria2c", f"-j{LIMIT}", "-i", url_list, "-d", peer_folder, "-q", "--file-allocation=none",
                       "--allow-overwrite=true", "--auto-file-renaming=false", "--max-connection-per-server=1",
                       "--split=1"],
            "curl": ["curl", "-s", "-f", "--create-dirs", "--parallel", "--parallel-max", str(LIMIT), "-K",
                     curl_config],
        }
        commands = {name: command for name, command in commands.items() if peers[name]}
        best = {"pull": float("inf"), **{name: float("inf") for name in commands}}
        pulled = os.path.join(folder, "formats", "zimra", "train", "images")
        for _ in range(rounds):
            clean()
            start = time.perf_counter()
            quietly(run_pull, setup, f"{base}/set{number}-timed.json", LIMIT)
            best["pull"] = min(best["pull"], time.perf_counter() - start)
            if len(os.listdir(pulled)) != count:
                raise SystemExit(f"{title}: the pull left {len(os.listdir(pulled))} files")
            for name, command in commands.items():
                clean()
                start = time.perf_counter()
                subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                best[name] = min(best[name], time.perf_counter() - start)
                fetched = os.path.join(peer_folder, "train", "images")
                if len(os.listdir(fetched)) != count:
                    raise SystemExit(f"{title}: {name} left {len(os.listdir(fetched))} files")
        # The loop's longest stall, in a pull of its own: the ticking task
        # costs the loop a little.
        clean()
        stall = quietly(run_pull, setup, f"{base}/set{number}-timed.json", LIMIT, True)
        # The requests in flight, counted by the Python file server.
        clean()
        counting.peak()
        quietly(run_pull, setup, f"{counting.base_url}/set{number}-counted.json", LIMIT)
        peak = counting.peak()
        clean()
        peer_parts = [f"{name} {took:.2f} s, ratio {took / best['pull']:.2f}" for name, took in best.items()
                      if name != "pull"]
        print(f"{title}, limit {LIMIT}: pull {best['pull']:.2f} s"
              + "".join(f"; {part}" for part in peer_parts)
              + f" (goal: ratio to curl >= {target}); loop's longest stall {stall * 1000:.0f} ms "
              + f"(goal <= {STALL_GOAL * 1000:.0f} ms); peak in flight {peak} (expected {min(LIMIT, count)})")
        if "curl" in best:
            summary.append((f"dataset pull, {title}, {LIMIT} in flight", f"{best['curl'] / best['pull']:.2f}x curl",
                            f">= {target}x", best["curl"] / best["pull"] >= target))
        summary.append((f"loop's longest stall, pull of {title}", f"{stall * 1000:.0f} ms",
                        f"<= {STALL_GOAL * 1000:.0f} ms", stall <= STALL_GOAL))


def size_text(size):
    return f"{size // GiB} GiB" if size >= GiB else f"{size // MiB} MiB"


def run_network(setup, home, work, served, nginx, plain, pulled_set, big_size, rounds, peers):
    """The pull, one big download and one medium-sized through a link with
    DELAY each way."""
    title, count, _, names, etag, number = pulled_set
    size = os.path.getsize(os.path.join(served, f"set{number}.bin"))
    from zimra.__internal.utils import http

    medium_size = min(http.SLICED_DOWNLOAD_SIZE, big_size // 4)
    write_random(os.path.join(served, "big.bin"), big_size)
    write_random(os.path.join(served, "medium.bin"), medium_size)
    big_text = size_text(big_size)
    folder = dataset_folder(home)
    pulled = os.path.join(folder, "formats", "zimra", "train", "images")
    peer_folder = os.path.join(work, "peer")
    big_out = os.path.join(work, "big.bin")
    round_trip = 2 * DELAY
    slices = http.DOWNLOAD_SLICES

    # The pull asks for more downloads at once than the engine moves: the
    # rest wait in the engine, and each place that frees goes to the next at
    # once. What is in flight is the engine's number.
    in_flight = http.transfers_at_once()
    curl_in_flight = min(in_flight, CURL_MOST_IN_FLIGHT)
    print(f"over the delaying link the pull keeps {in_flight} downloads in flight (the downloads' engine's "
          f"number), curl {curl_in_flight}")

    def clean():
        shutil.rmtree(folder, ignore_errors=True)
        shutil.rmtree(peer_folder, ignore_errors=True)
        os.makedirs(peer_folder)
        if os.path.exists(big_out):
            os.unlink(big_out)

    def curl_seconds(url):
        start = time.perf_counter()
        subprocess.run(["curl", "-s", "-f", "-o", os.devnull, url], check=True)
        return time.perf_counter() - start

    if not peers["curl"]:
        print("the figures over a delaying link need curl (the link's rate is measured with it): skipped")
        return
    # The link's rate: what curl -o /dev/null gets through the relay, less
    # what it costs without the bytes (its start, the round trips), beside
    # the same through the relay without delay and straight from nginx.
    def rate_of(port):
        base = f"http://127.0.0.1:{port}"
        small = min(curl_seconds(f"{base}{next(iter(names.values()))}") for _ in range(rounds))
        return big_size / max(1e-3, min(curl_seconds(f"{base}/big.bin") for _ in range(rounds)) - small)

    # Behind the relay, each of its processes has a server of its own, with
    # one worker: connections the relay spreads evenly stay even.
    def link_servers(stack, tls=None):
        return [stack.enter_context(Nginx(served, nginx, tls=tls, workers=1)).port for _ in range(RELAY_PROCESSES)]

    tls = os.path.join(work, "tls")
    os.makedirs(tls)
    certificate = make_certificate(tls)
    # The usual trust store with the peer's certificate added: every new
    # connection loads and searches a store of the usual size.
    bundle = os.path.join(tls, "bundle.pem")
    with open(bundle, "w") as out, open(certifi.where()) as usual, open(certificate[0]) as peer:
        out.write(usual.read() + "\n" + peer.read())
    os.environ["SSL_CERT_FILE"] = bundle
    with contextlib.ExitStack() as stack:
        plain_link = link_servers(stack)
        with DelayRelay(plain_link, DELAY) as relay:
            rate = rate_of(relay.port)
        with DelayRelay(plain_link, 0.0) as relay:
            undelayed = rate_of(relay.port)
        print(f"the link's rate, {big_text} by curl -o /dev/null: {rate / 1e6:.0f} MB/s; through the relay without "
              f"delay {undelayed / 1e6:.0f} MB/s, straight from nginx {rate_of(plain.port) / 1e6:.0f} MB/s")

        for scheme, servers in (("http", plain_link), ("https", link_servers(stack, certificate))):
            with DelayRelay(servers, DELAY) as relay:
                base = f"{scheme}://127.0.0.1:{relay.port}"
                manifest = f"set{number}-{scheme}-relayed.json"
                write_manifest(os.path.join(served, manifest), base, names, etag)
                config = os.path.join(work, f"curl-{scheme}.txt")
                with open(config, "w") as file:
                    for name, path in names.items():
                        file.write(f'url = "{base}{path}"\noutput = "{os.path.join(peer_folder, name)}"\n')
                trust = ["--cacert", bundle] if scheme == "https" else []
                curl = ["curl", "-s", "-f", "--create-dirs", *trust, "--parallel", "--parallel-max",
                        str(curl_in_flight), "-K", config]

                def pull():
                    quietly(run_pull, setup, f"{base}/{manifest}", None)
                    if len(os.listdir(pulled)) != count:
                        raise SystemExit(f"{title}: the pull left {len(os.listdir(pulled))} files")

                def curl_run(*options):
                    subprocess.run([*curl[:1], *options, *curl[1:]], check=True, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
                    fetched = os.path.join(peer_folder, "train", "images")
                    if len(os.listdir(fetched)) != count:
                        raise SystemExit(f"{title}: curl left {len(os.listdir(fetched))} files")

                def cold():
                    clean()
                    relay.cut()

                runs = {"pull": pull, "curl": lambda: curl_run("--http1.1")}
                if scheme == "https":
                    runs["curl over HTTP/2"] = curl_run
                floor = count * round_trip / in_flight + count * size / rate
                report_network(f"{scheme.upper()} pull of {title}, {in_flight} in flight", "pull", floor,
                               alternating(runs, rounds, cold))

                # The big file, then one of the size from which a download
                # may be shared among connections: over this link its first
                # connection has nearly all of it before another could answer.
                for name, file_size, floor_goal in (("big.bin", big_size, True), ("medium.bin", medium_size, False)):
                    file_url = f"{base}/{name}"
                    file_text = size_text(file_size)

                    def ours_alone():
                        quietly(run_download, file_url, big_out)
                        if os.path.getsize(big_out) != file_size:
                            raise SystemExit(f"{file_text} download: {os.path.getsize(big_out)} bytes")

                    def curl_alone():
                        subprocess.run(["curl", "-s", "-f", "--http1.1", *trust, "-o", big_out, file_url], check=True)

                    def curl_ranges():
                        # What a download over DOWNLOAD_SLICES connections
                        # could do if it knew the size before its first
                        # answer: a curl for each part, all at once.
                        part = -(-file_size // slices)
                        started = [subprocess.Popen(["curl", "-s", "-f", "--http1.1", *trust, "-r",
                                                     f"{start}-{min(file_size, start + part) - 1}", "-o",
                                                     os.path.join(peer_folder, f"part.{start}"), file_url])
                                   for start in range(0, file_size, part)]
                        if any(process.wait() for process in started):
                            raise SystemExit(f"{file_text}: curl of a known range failed")

                    runs = {"download": ours_alone, "curl": curl_alone}
                    if floor_goal:
                        runs[f"{slices} curls with their ranges known ahead"] = curl_ranges
                    report_network(f"{scheme.upper()} {file_text} file alone", "download",
                                   round_trip + file_size / rate, alternating(runs, rounds, cold),
                                   floor_goal=floor_goal)


def run_download(url, path):
    from zimra.__internal.utils import http

    asyncio.get_event_loop().run_until_complete(
        http.download_file_from_url(url, path, with_progress_bar=False, resume=False))


def report_network(figure, key, floor, times, floor_goal=True):
    """One line for `times` ({name: seconds of each round}): the best of
    `key`'s against the floor and against the others' best. Without
    `floor_goal` the floor is shown, and only curl's time is a goal."""
    best = {name: min(taken) for name, taken in times.items()}
    ours = best[key]
    references = "".join(f"; {name} {took:.2f} s ({took / floor:.2f}x the floor), ratio {took / ours:.2f}"
                         for name, took in best.items() if name != key)
    spreads = ", ".join(f"{name} {spread(taken)}" for name, taken in times.items())
    floor_text = f"<= {NETWORK_GOALS['floor']}x the floor, " if floor_goal else ""
    print(f"{figure}, {DELAY * 1000:.0f} ms each way: {key} {ours:.2f} s, {ours / floor:.2f}x the latency floor "
          f"{floor:.2f} s{references} (goals: {floor_text}ratio to curl >= {NETWORK_GOALS['curl']}); spread of the "
          f"rounds: {spreads}")
    if floor_goal:
        summary.append((f"{figure}, against the floor", f"{ours / floor:.2f}x", f"<= {NETWORK_GOALS['floor']}x",
                        ours / floor <= NETWORK_GOALS["floor"]))
    summary.append((f"{figure}, against curl", f"{best['curl'] / ours:.2f}x curl", f">= {NETWORK_GOALS['curl']}x",
                    best["curl"] / ours >= NETWORK_GOALS["curl"]))


def run_unchanged(setup, home, base, unchanged_path, entries):
    """An unchanged re-pull: the previous manifest equals the new one."""
    dataset = os.path.join(dataset_folder(home), "formats", "zimra")
    shutil.rmtree(dataset_folder(home), ignore_errors=True)
    os.makedirs(dataset)
    shutil.copyfile(unchanged_path, os.path.join(dataset, "manifest.json"))
    start = time.perf_counter()
    stall = quietly(run_pull, setup, base + "/unchanged.json", 500, True)
    took = time.perf_counter() - start
    fetched = sum(len(names) for _, _, names in os.walk(dataset)) - 2  # manifest, configuration
    print(f"unchanged re-pull of {entries:,} entries: {took:.2f} s, "
          f"ratio to the {UNCHANGED_BUDGET:.0f} s budget {took / UNCHANGED_BUDGET:.2f} (target < 1), "
          f"loop's longest stall {stall * 1000:.0f} ms (goal <= {STALL_GOAL * 1000:.0f} ms), "
          f"files fetched {fetched} (expected 0)")
    summary.append((f"loop's longest stall, unchanged re-pull of {entries:,} entries", f"{stall * 1000:.0f} ms",
                    f"<= {STALL_GOAL * 1000:.0f} ms", stall <= STALL_GOAL))


if __name__ == "__main__":
    main()
