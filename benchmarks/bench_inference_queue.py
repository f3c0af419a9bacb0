"""The inference session's command queue with a detect that costs nothing.

Figures: commands per second through the queue, p50 and p95 time from a
command's arrival to its reply on an otherwise idle queue, and the CPU time
of an idle serving session over 10 s. The reference, measured in the same
run, is the same session work driven by a worker that looks at the queue
every 10 ms (the simple polling design).

Needs a development build (scripts/dev-build) or an installed zimra; runs
in a process of its own (the machines module makes the event loop
re-entrant). `--tiny` sends a few hundred commands and idles 0.2 s.

    PYTHONPATH=src python3 benchmarks/bench_inference_queue.py [--tiny]
"""
import argparse
import asyncio
import os
import statistics
import sys
import time
import types

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from fakes.companions import provide_missing  # noqa: E402

provide_missing()

from zimra.__internal.connectors import machines  # noqa: E402
from zimra.__internal.connectors import constants  # noqa: E402
from zimra.__internal.utils import system  # noqa: E402

COMMANDS = 20_000
LATENCY_SAMPLES = 2_000
IDLE_SECONDS = 10.0
ARGS = {"algorithm": {"path_name": "yolo", "version_path_name": "v8"}, "weights": "w", "device": "other"}


class Image:
    def __init__(self, url):
        self.url = url

    async def download(self, retry=False):
        pass

    async def load(self):
        pass

    def delete(self):
        pass


class Algorithm:
    def load_weights(self, weights, device="cpu"):
        pass

    def detect(self, image):
        return []

    def unload(self):
        pass


class Client:
    def __init__(self, remote=False):
        pass

    def get(self, name, version="default"):
        return Algorithm()

    def close(self):
        pass


class Installer:
    """Nothing to install: a job that has already ended without a task."""

    def __init__(self, args, remote=None, retry=False):
        self.installing = False
        self.task = None
        self.error = None

    async def install(self):
        pass


class Replies:
    """The agent side: notes when each reply (a status other than QUEUED,
    or a response) reaches it."""

    def __init__(self):
        self.count = 0
        self.arrived = None

    async def status(self, subfield, namespace, content, channel_name=""):
        if not content.endswith(constants.QUEUED):
            self.count += 1
            if self.arrived is not None and not self.arrived.done():
                self.arrived.set_result(time.perf_counter())

    async def response(self, subfield, namespace, response_type, content, channel_name=""):
        await self.status(subfield, namespace, response_type, channel_name)

    async def nothing(self, *args, **kwargs):
        pass


def polling_worker(session):
    """The reference worker: one command per pass, 10 ms between passes."""

    async def execute_commands():
        while session.running:
            if session.tasks:
                entry = session.tasks.pop(0)
                if entry["command"] == constants.DOWNLOAD_IMAGE:
                    await session.download_image(entry["args"], entry["channel_name"])
                elif entry["command"] == constants.DETECT_IMAGE:
                    await session.detect_image(entry["args"], entry["channel_name"])
            await asyncio.sleep(0.01)

    return execute_commands


def serving_session(loop, polling):
    replies = Replies()
    session = machines.ObjectDetectionInferenceSession(
        "p", "k", loop.run_until_complete, loop.create_task, replies.nothing, replies.nothing, replies.status,
        replies.nothing, replies.nothing, replies.response, replies.nothing, ARGS)
    session._ObjectDetectionInferenceSession__update_session_status = replies.nothing
    if polling:
        session.execute_commands = polling_worker(session)
    loop.run_until_complete(session.start("ch"))
    return session, replies


def frames(n):
    for i in range(n):
        channel = f"c{i % 8}"
        yield (constants.DOWNLOAD_IMAGE, {"image_url": f"u{i}"}, channel)
        yield (constants.DETECT_IMAGE, {}, channel)


def throughput(loop, session, replies, count):
    async def run():
        start = time.perf_counter()
        for command, args, channel in frames(count // 2):
            await session.execute(command, args, channel)
        while replies.count < count:
            await asyncio.sleep(0.001)
        return count / (time.perf_counter() - start)

    return loop.run_until_complete(run())


def latencies(loop, session, replies, samples):
    async def run():
        found = []
        for command, args, channel in frames(samples // 2):
            replies.arrived = loop.create_future()
            sent = time.perf_counter()
            await session.execute(command, args, channel)
            found.append(await replies.arrived - sent)
        return found

    found = loop.run_until_complete(run())
    return statistics.median(found), statistics.quantiles(found, n=20)[-1]


def idle_cpu(loop, seconds):
    start = time.process_time()
    loop.run_until_complete(asyncio.sleep(seconds))
    return time.process_time() - start


def measure(polling):
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    session, replies = serving_session(loop, polling)
    # The polling worker serves 100 commands a second at most: fewer of them.
    rate = throughput(loop, session, replies, min(200, COMMANDS) if polling else COMMANDS)
    replies.count = 0
    p50, p95 = latencies(loop, session, replies, min(200, LATENCY_SAMPLES) if polling else LATENCY_SAMPLES)
    cpu = idle_cpu(loop, IDLE_SECONDS)
    session.running = False
    session._ObjectDetectionInferenceSession__work.set()
    loop.run_until_complete(asyncio.sleep(0.02))
    loop.close()
    return rate, p50, p95, cpu


def main():
    global COMMANDS, LATENCY_SAMPLES, IDLE_SECONDS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tiny", action="store_true", help="each figure once, at a tiny size")
    if parser.parse_args().tiny:
        COMMANDS, LATENCY_SAMPLES, IDLE_SECONDS = 200, 40, 0.2
    system.set_using_raw_code(False)
    machines.Client = Client
    machines.URLImage = Image
    machines.algorithm_setup = types.SimpleNamespace(AlgorithmInstaller=Installer)
    reference = measure(polling=True)
    ours = measure(polling=False)
    print(f"commands per second: {ours[0]:,.0f} (polling worker: {reference[0]:,.0f}, "
          f"{ours[0] / reference[0]:,.0f}x)")
    print(f"queue-to-reply p50: {ours[1] * 1e6:.0f} us (polling worker: {reference[1] * 1e6:.0f} us, "
          f"{reference[1] / ours[1]:.0f}x faster)")
    print(f"queue-to-reply p95: {ours[2] * 1e6:.0f} us (polling worker: {reference[2] * 1e6:.0f} us, "
          f"{reference[2] / ours[2]:.0f}x faster)")
    print(f"CPU while idle for {IDLE_SECONDS:g} s: {ours[3]:.4f} s (polling worker: {reference[3]:.4f} s, "
          f"ratio {ours[3] / max(reference[3], 1e-9):.3f})")


if __name__ == "__main__":
    main()
