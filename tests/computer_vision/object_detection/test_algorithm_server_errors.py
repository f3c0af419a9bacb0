"""An error the algorithm server reports, in each operation that listens for it."""
import re
import threading
import time

import pytest

from zimra.computer_vision.object_detection.algorithm import ObjectDetectionAlgorithm
from zimra.computer_vision.object_detection.exceptions import DetectionError
from zimra.computer_vision.object_detection.utils import Video
from zimra.exceptions import TrainingError

# The server's error is raised on the client's event thread as well.
pytestmark = pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")

NO_TEXT = "the algorithm server reported an error without a text"


def streamed(algorithm, video, output):
    for _ in algorithm.detect(Video(video)):
        pass


def to_a_file(algorithm, video, output):
    algorithm.detect(Video(video), output=output)


def training(algorithm, video, output):
    for _ in algorithm.train("ds", "exp"):
        pass


OPERATIONS = {
    # operation, the server's script field, the error class
    "streamed": (streamed, "stream_ending", DetectionError),
    "to a file": (to_a_file, "video_ending", DetectionError),
    "training": (training, "training_ending", TrainingError),
}

REPORTS = [
    # data of the event, message of the caller's error
    ("gpu gone", "gpu gone"),
    (None, NO_TEXT),
    ("", NO_TEXT),
]


def connection_threads(before):
    return [thread for thread in threading.enumerate() if thread not in before and thread.is_alive()]


@pytest.mark.parametrize("data, message", REPORTS, ids=["text", "no data", "empty text"])
@pytest.mark.parametrize("operation", OPERATIONS)
def test_a_reported_error_prints_its_line_ends_the_call_and_the_connection(server, video_path, tmp_path, capsys,
                                                                           operation, data, message,
                                                                           workers_end_with_their_call):
    run, ending, error = OPERATIONS[operation]
    server.frames = [[{"class": "cat", "confidence": 0.5, "box": [0, 0, 8, 8]}]] * 3
    server.metrics = [{"epoch": 0}]
    setattr(server, ending, ("error_ocurred", data))
    algorithm = ObjectDetectionAlgorithm("computer_vision", "object_detection", "yolo", server.url, False, "c-1")
    before = set(threading.enumerate())

    with pytest.raises(error) as raised:
        try:
            run(algorithm, video_path, str(tmp_path / "out.avi"))
        finally:
            # What was printed by the time the caller sees the end.
            printed = re.sub(r"\x1b\[[0-9;]*m", "", capsys.readouterr().out)

    assert str(raised.value) == message
    assert "ERROR: " + message in printed
    if operation == "to a file":
        assert printed.index("ERROR: " + message) < printed.index("yolo finished detecting")
    server.wait_for(lambda: "disconnect" in server.event_names)
    # The connection's threads end with it, well before the client's writer
    # would give up on its own after a ping timeout (6 s with this server).
    deadline = time.monotonic() + 3
    while connection_threads(before):
        assert time.monotonic() < deadline, f"threads left: {connection_threads(before)}"
        time.sleep(0.02)
