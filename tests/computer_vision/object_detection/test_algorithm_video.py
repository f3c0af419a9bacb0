"""Video detection, to a file and as a stream, against the fake server."""
import gc
import os
import signal
import threading
import time

import cv2
import numpy
import pytest
import socketio

from zimra.computer_vision.object_detection import algorithm as algorithm_module
from zimra.computer_vision.object_detection.algorithm import ObjectDetectionAlgorithm
from zimra.computer_vision.object_detection.exceptions import DetectionError
from zimra.computer_vision.object_detection.utils import Video

# The server's error is raised on the client's event thread as well.
pytestmark = pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")

from fakes.videos import FRAMES, HEIGHT, WIDTH, write_video


def make(server):
    return ObjectDetectionAlgorithm("computer_vision", "object_detection", "yolo", server.url, False, "c-1")


def frames(count, box=(0, 0, 8, 8)):
    return [[{"class": "cat", "confidence": 0.5, "box": list(box), "frame": i}] for i in range(count)]


def back_pressure_threads():
    return [t for t in threading.enumerate() if "check_buffer" in t.name and t.is_alive()]


def wait_until(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "condition not reached"
        time.sleep(0.01)


# --- to a file ----------------------------------------------------------------

def test_video_to_a_file_writes_every_frame_with_its_detections(server, video_path, tmp_path, capsys):
    server.frames = frames(FRAMES)
    output = str(tmp_path / "out.avi")
    assert make(server).detect(Video(video_path), output=output) is None

    written = cv2.VideoCapture(output)
    assert int(written.get(cv2.CAP_PROP_FRAME_COUNT)) == FRAMES
    ok, first = written.read()
    written.release()
    assert ok and first.shape == (HEIGHT, WIDTH, 3)
    # The box is drawn over the black first frame; outside it stays black.
    assert first[4, 4].max() > 40 and first[20, 28].max() < 10

    assert server.data_of("detect_video") == [{"video": video_path}]
    out = capsys.readouterr().out
    assert out.index("yolo started detecting " + video_path + " and saving it to " + output) < out.index(
        "yolo finished detecting " + video_path)
    assert algorithm_module.finished is True
    server.wait_for(lambda: "disconnect" in server.event_names)


@pytest.mark.parametrize("ending", ["video_ended", ("error_ocurred", "decoder failed")])
def test_the_run_is_finished_when_the_caller_returns_however_late_the_handler_thread(server, video_path, tmp_path,
                                                                                     monkeypatch, ending):
    # The ending's handler asks for the client's disconnect once it has let
    # the caller go; here the lookup holds its thread until the caller has
    # returned, as a processor the caller alone gets would.
    returned = threading.Event()
    disconnect = socketio.Client.disconnect

    def held_disconnect(client):
        returned.wait(10)
        return disconnect.__get__(client)

    monkeypatch.setattr(socketio.Client, "disconnect", property(held_disconnect))
    server.frames = frames(2)
    server.video_ending = ending
    try:
        make(server).detect(Video(video_path), output=str(tmp_path / "out.avi"))
    except DetectionError:
        pass
    finally:
        finished = algorithm_module.finished
        returned.set()
    assert finished is True


def test_video_to_a_file_restores_the_previous_sigint_handler(server, video_path, tmp_path):
    server.frames = frames(2)
    before = signal.getsignal(signal.SIGINT)
    make(server).detect(Video(write_video(tmp_path / "two.avi", 2)), output=str(tmp_path / "out.avi"))
    assert signal.getsignal(signal.SIGINT) is before


def test_a_failed_connect_restores_the_sigint_handler(video_path, tmp_path):
    from fakes.algorithm_server import AlgorithmServer

    with AlgorithmServer() as server:
        algorithm = make(server)
    before = signal.getsignal(signal.SIGINT)
    with pytest.raises(socketio.exceptions.ConnectionError):
        algorithm.detect(Video(video_path), output=str(tmp_path / "out.avi"))
    assert signal.getsignal(signal.SIGINT) is before


# --- streamed -----------------------------------------------------------------

def test_streamed_video_yields_each_frame_in_order_then_disconnects(server, video_path, capsys):
    server.frames = frames(FRAMES)
    server.frames_before_loaded = 2
    stream = make(server).detect(Video(video_path), draw_detections=True)
    assert algorithm_module.can_detect is True

    items = list(stream)
    assert [detections for _, detections in items] == server.frames
    # Frame i of the clip is grey 20 * i; the drawn box tints its corner.
    for i, (frame, _) in enumerate(items):
        assert abs(int(frame[20, 28, 0]) - 20 * i) <= 4
        assert abs(int(frame[4, 4, 1]) - 20 * i) > 20
    assert server.data_of("start_video_detection") == [{"video": video_path}]
    out = capsys.readouterr().out
    assert "yolo started detecting " + video_path in out
    assert "yolo finished detecting " + video_path in out
    server.wait_for(lambda: "disconnect" in server.event_names)
    wait_until(lambda: not back_pressure_threads(), timeout=2)


def test_streamed_video_pauses_the_server_and_resumes_it(server, tmp_path):
    path = write_video(tmp_path / "long.avi", 40)
    server.frames = frames(40)
    server.frame_interval = 0.04
    stream = make(server).detect(Video(path), max_buffer_size=3)

    # Nothing consumed: past the threshold the server is asked to pause, and
    # it stops sending before the end of the video.
    server.wait_for(lambda: "pause_video_detection" in server.event_names, timeout=3)
    time.sleep(0.3)
    sent = len(server.emitted)
    assert sent < 40
    time.sleep(0.3)
    assert len(server.emitted) == sent

    # Consuming drains the buffer: the server resumes and every frame comes.
    assert len(list(stream)) == 40
    names = server.event_names
    assert "resume_video_detection" in names[names.index("pause_video_detection"):]


STREAM_FAILURES = [
    # server script, error class, message pattern, frames yielded first
    (dict(video_loaded=False, stream_ending=("error_ocurred", "bad video")), DetectionError, "bad video", None),
    (dict(video_loaded=False, stream_ending="drop"), socketio.exceptions.ConnectionError, "before the video", None),
    (dict(frames=frames(3), stream_ending=("error_ocurred", "gpu gone")), DetectionError, "gpu gone", 3),
    (dict(frames=frames(3), stream_ending="drop"), socketio.exceptions.ConnectionError, "after 3 of 8", 3),
    (dict(frames=frames(3), stream_ending="video_ended"), DetectionError, "after 3 of 8", 3),
]


@pytest.mark.parametrize("script, error, pattern, yielded", STREAM_FAILURES)
def test_streamed_video_failures_reach_the_caller(server, video_path, script, error, pattern, yielded):
    for name, value in script.items():
        setattr(server, name, value)
    received = []
    with pytest.raises(error, match=pattern):
        for item in make(server).detect(Video(video_path)):
            received.append(item)
            time.sleep(0.02)
    if yielded is not None and error is not DetectionError:
        assert len(received) == yielded
    server.wait_for(lambda: "disconnect" in server.event_names)
    wait_until(lambda: not back_pressure_threads(), timeout=2)


FILE_FAILURES = [
    # an error closes the file with every frame received; a drop aborts it
    (("error_ocurred", "decoder failed"), DetectionError, "decoder failed", range(3, 4)),
    ("drop", socketio.exceptions.ConnectionError, "before the video ended", range(0, 4)),
]


@pytest.mark.parametrize("ending, error, pattern, written_frames", FILE_FAILURES)
def test_video_to_a_file_failures_reach_the_caller(server, video_path, tmp_path, capsys, ending, error, pattern,
                                                    written_frames):
    server.frames = frames(3)
    server.video_ending = ending
    output = str(tmp_path / "out.avi")
    with pytest.raises(error, match=pattern):
        make(server).detect(Video(video_path), output=output)
    assert "yolo finished detecting" in capsys.readouterr().out
    # What was drawn before the failure is a readable file.
    written = cv2.VideoCapture(output)
    assert written.isOpened()
    assert int(written.get(cv2.CAP_PROP_FRAME_COUNT)) in written_frames
    written.release()


@pytest.mark.parametrize("abandon", ["close", "collect"])
def test_an_abandoned_stream_stops_its_thread_and_disconnects(server, tmp_path, abandon):
    path = write_video(tmp_path / "long.avi", 40)
    server.frames = frames(40)
    stream = make(server).detect(Video(path))
    next(stream)
    assert back_pressure_threads()
    if abandon == "close":
        stream.close()
    else:
        del stream
        gc.collect()
    server.wait_for(lambda: "disconnect" in server.event_names)
    wait_until(lambda: not back_pressure_threads(), timeout=2)


def test_two_streams_at_once_keep_their_own_frames(tmp_path):
    from fakes.algorithm_server import AlgorithmServer

    with AlgorithmServer() as slow, AlgorithmServer() as fast:
        slow.frames, slow.frame_interval = frames(8, box=(0, 0, 4, 4)), 0.03
        fast.frames = frames(5, box=(0, 0, 6, 6))
        results = {}

        def run(name, server, count):
            stream = make(server).detect(Video(write_video(tmp_path / (name + ".avi"), count)))
            results[name] = [detections for _, detections in stream]

        threads = [threading.Thread(target=run, args=("slow", slow, 8)),
                   threading.Thread(target=run, args=("fast", fast, 5))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=20)
    assert results == {"slow": slow.frames, "fast": fast.frames}


CTRL_C_CHILD = r"""
import os, signal, sys, time
from fakes.algorithm_server import AlgorithmServer
from fakes.videos import write_video
from zimra.computer_vision.object_detection.algorithm import ObjectDetectionAlgorithm
from zimra.computer_vision.object_detection.utils import Video

folder = sys.argv[1]
with AlgorithmServer() as server:
    server.frames = [[{"class": "cat", "box": [0, 0, 4, 4]}]] * 2
    server.video_ending = None  # the server falls silent: only Ctrl-C ends the run
    algorithm = ObjectDetectionAlgorithm("cv", "od", "yolo", server.url, False, "c-1")
    algorithm.detect(Video(write_video(os.path.join(folder, "in.avi"))), output=os.path.join(folder, "out.avi"))
    print("returned", flush=True)
    try:
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(2)
        print("ctrl-c ignored", flush=True)
    except KeyboardInterrupt:
        print("ctrl-c works", flush=True)
"""


def test_ctrl_c_ends_a_file_detection_and_keeps_working_afterwards(tmp_path):
    import subprocess
    import sys

    from fakes.processes import package_root

    tests = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([package_root(), tests]))
    child = subprocess.Popen([sys.executable, "-c", CTRL_C_CHILD, str(tmp_path)], env=env, text=True,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        lines = []
        for line in child.stdout:
            lines.append(line)
            if "started detecting" in line:
                break
        time.sleep(0.3)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
    finally:
        child.kill()
    out = "".join(lines) + out
    assert child.returncode == 0, err
    assert "yolo finished detecting" in out
    assert out.index("returned") < out.index("ctrl-c works")
    assert "KeyboardInterrupt" not in err


def test_video_to_a_file_runs_outside_the_main_thread(server, video_path, tmp_path):
    server.frames = frames(3)
    before = signal.getsignal(signal.SIGINT)
    failures = []

    def run():
        try:
            make(server).detect(Video(video_path), output=str(tmp_path / "out.avi"))
        except Exception as error:  # reported below
            failures.append(error)

    thread = threading.Thread(target=run)
    thread.start()
    thread.join(timeout=20)
    assert failures == []
    assert signal.getsignal(signal.SIGINT) is before


@pytest.mark.parametrize("output", [None, "out.avi"])
def test_end_events_with_extra_data_are_accepted(server, video_path, tmp_path, output):
    server.frames = frames(FRAMES)
    server.video_ending = ("video_ended", {"frames": FRAMES})
    server.frames_before_loaded = 1
    result = make(server).detect(Video(video_path), output=output and str(tmp_path / output))
    if output is None:
        assert len(list(result)) == FRAMES


@pytest.mark.parametrize("output", [None, "out.avi"])
def test_a_run_that_ends_leaves_another_runs_wait_alone(tmp_path, video_path, output):
    from fakes.algorithm_server import AlgorithmServer

    silent = AlgorithmServer().start()
    silent.video_loaded, silent.stream_ending, silent.video_ending = False, None, None
    outcome = []

    def run_on_silent_server():
        try:
            make(silent).detect(Video(video_path), output=output and str(tmp_path / "silent.avi"))
            outcome.append("returned")
        except Exception as error:
            outcome.append(error)

    waiting = threading.Thread(target=run_on_silent_server)
    try:
        waiting.start()
        silent.wait_for(lambda: {"detect_video", "start_video_detection"} & set(silent.event_names))
        with AlgorithmServer() as other:
            other.frames = frames(FRAMES)
            result = make(other).detect(Video(video_path), output=output and str(tmp_path / "other.avi"))
            if output is None:
                assert len(list(result)) == FRAMES
        time.sleep(0.3)
        assert waiting.is_alive() and outcome == []
    finally:
        silent.stop()
        waiting.join(timeout=10)
    assert len(outcome) == 1 and isinstance(outcome[0], socketio.exceptions.ConnectionError)


ABANDONING_CHILD = r"""
import os, sys
from fakes.algorithm_server import AlgorithmServer
from fakes.videos import write_video
from zimra.computer_vision.object_detection.algorithm import ObjectDetectionAlgorithm
from zimra.computer_vision.object_detection.utils import Video

server = AlgorithmServer().start()
server.frames = [[{"class": "cat", "box": [0, 0, 4, 4]}]] * 40
server.frame_interval = 0.05
algorithm = ObjectDetectionAlgorithm("cv", "od", "yolo", server.url, False, "c-1")
frames = algorithm.detect(Video(write_video(os.path.join(sys.argv[1], "in.avi"), 40)))
next(frames)
print("leaving", flush=True)
"""

# An object that __main__ drops while the interpreter finalizes, and that
# takes its time about it: the back-pressure thread wakes from its sleep
# meanwhile.
SLOW_SHUTDOWN = r"""
import time


class Slow:
    def __del__(self):
        time.sleep(1.5)


slow = Slow()
"""


@pytest.mark.parametrize("shutdown", ["", SLOW_SHUTDOWN], ids=["quick", "slow"])
def test_a_program_that_leaves_while_holding_a_stream_exits(tmp_path, shutdown):
    # The back-pressure thread is started from the client's event thread and
    # so is a daemon like it: it never holds the interpreter open.
    import subprocess
    import sys

    from fakes.processes import package_root

    tests = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([package_root(), tests]))
    done = subprocess.run([sys.executable, "-c", ABANDONING_CHILD + shutdown, str(tmp_path)], env=env, text=True,
                          capture_output=True, timeout=30)
    assert done.returncode == 0, done.stderr
    assert "leaving" in done.stdout
