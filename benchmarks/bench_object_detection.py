"""Object-detection client against the fake algorithm server.

Streamed video: frames per second that a fast consumer gets, against the
server's own emit rate, with a plain python-socketio client doing the same as
the peer; and how far a slow consumer lets the buffer grow against its bound
(max_buffer_size plus one second of traffic).
Training: the consumer thread's CPU time over a 3 s wait for metrics, and the
emit-to-yield latency of metrics (p95), with the plain client as the peer.

Prints one line per figure. Run from the repository root after a build:
    PYTHONPATH=src .venv/bin/python benchmarks/bench_object_detection.py [--tiny]
`--tiny` streams a short video once and waits 0.3 s for metrics.
"""
import argparse
import os
import queue
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import socketio  # noqa: E402

from fakes.algorithm_server import AlgorithmServer  # noqa: E402
from fakes.videos import write_video  # noqa: E402
from zimra.__internal.utils import log  # noqa: E402
from zimra.computer_vision.object_detection.algorithm import ObjectDetectionAlgorithm  # noqa: E402
from zimra.computer_vision.object_detection.utils import Video  # noqa: E402

FRAMES = 2000
MAX_BUFFER = 150
ROUNDS = 3
METRICS_WAIT = 3
METRICS = 300


def rate(times):
    return (len(times) - 1) / (times[-1] - times[0])


def algorithm(server):
    return ObjectDetectionAlgorithm("computer_vision", "object_detection", "bench", server.url, False, "c-1")


def plain_client_rate(server, path):
    """Frames per second of the peer: a bare python-socketio client whose
    handler queues each frame's detections for a consumer thread that
    processes them, as the program of a streamed detection does."""
    frames = queue.Queue()
    client = socketio.Client(reconnection=False)
    client.on("detected", lambda detections: frames.put(detections))
    video = Video(path)
    consumed = []
    client.connect(server.url)
    client.emit("start_video_detection", {"video": path})
    for _ in range(FRAMES):
        video.process(frames.get(timeout=60), 0.25, False)
        consumed.append(time.monotonic())
    client.disconnect()
    return rate(consumed)


def consumed_rate(server, path, pause=0.0):
    consumed = []
    for _ in algorithm(server).detect(Video(path), max_buffer_size=MAX_BUFFER):
        consumed.append(time.monotonic())
        if pause:
            time.sleep(pause)
    return consumed


def streamed_video(path):
    with AlgorithmServer(transports=["polling", "websocket"]) as server:
        server.frames = [[{"class": "cat", "box": [0, 0, 8, 8]}]] * FRAMES
        server.frame_interval = 0.001
        server.emitted.clear()
        ours = rate(consumed_rate(server, path))
        emitted = rate(server.emitted)
        print(f"streamed video, fast consumer: {ours:.0f} frames/s against the server's {emitted:.0f} emits/s, "
              f"ratio {ours / emitted:.3f} (need >= 0.95)")

        # Unpaced, the transport is the limit: compare with the peer.
        server.frame_interval = 0
        ours = max(rate(consumed_rate(server, path)) for _ in range(ROUNDS))
        peer = max(plain_client_rate(server, path) for _ in range(ROUNDS))
        print(f"streamed video, unpaced server: {ours:.0f} frames/s; plain python-socketio client with a "
              f"consumer thread {peer:.0f} frames/s, ratio {ours / peer:.3f}")

        server.frame_interval = 0.001
        server.emitted.clear()
        consumed = consumed_rate(server, path, pause=0.004)
        one_second = rate(server.emitted[: MAX_BUFFER + 1])
        bound = MAX_BUFFER + one_second
        # Frames sent but not yet consumed when each frame was consumed.
        most = max(sum(1 for t in server.emitted if t <= c) - i - 1 for i, c in enumerate(consumed))
        print(f"streamed video, slow consumer: at most {most} frames waiting, bound {bound:.0f} "
              f"(max_buffer_size {MAX_BUFFER} + one second of traffic), ratio {most / bound:.3f} (need <= 1)")


def training():
    with AlgorithmServer(transports=["polling", "websocket"]) as server:
        server.metrics = [{"epoch": 0}, {"epoch": 1}]
        server.metrics_interval = METRICS_WAIT
        metrics = algorithm(server).train("ds", "exp")
        next(metrics)
        start_cpu, start = time.thread_time(), time.monotonic()
        next(metrics)
        cpu, waited = time.thread_time() - start_cpu, time.monotonic() - start
        list(metrics)
        print(f"training, idle wait: {cpu * 1000:.1f} ms CPU over {waited:.2f} s (need < 100 ms)")

        server.metrics = [{"epoch": i} for i in range(METRICS)]
        server.metrics_interval = 0.005
        server.stamp_metrics = True
        latencies = [time.monotonic() - m["sent_at"] for m in algorithm(server).train("ds", "exp")]
        p95 = statistics.quantiles(latencies, n=20)[-1]

        received = []
        done = threading.Event()
        client = socketio.Client(reconnection=False)

        @client.on("new_metrics")
        def new_metrics(m):
            received.append(time.monotonic() - m["sent_at"])

        @client.on("finished_training")
        def finished_training(*args):
            done.set()

        client.connect(server.url)
        client.emit("train", {})
        done.wait(60)
        client.disconnect()
        peer = statistics.quantiles(received, n=20)[-1]
        print(f"training, emit-to-yield latency p95: {p95 * 1000:.2f} ms (need < 2 ms); plain python-socketio "
              f"handler p95 {peer * 1000:.2f} ms, ratio {p95 / peer:.2f}")


def main():
    global FRAMES, MAX_BUFFER, ROUNDS, METRICS_WAIT, METRICS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tiny", action="store_true", help="each figure once, at a tiny size")
    if parser.parse_args().tiny:
        FRAMES, MAX_BUFFER, ROUNDS, METRICS_WAIT, METRICS = 60, 10, 1, 0.3, 40
    log.enabled = False
    with tempfile.TemporaryDirectory() as folder:
        path = write_video(os.path.join(folder, "bench.avi"), FRAMES)
        streamed_video(path)
    training()


if __name__ == "__main__":
    main()
