"""The detection buffer with back-pressure, on its own."""
import threading
import time

import pytest

from zimra.computer_vision.object_detection.algorithm import DetectionIterator


class RecordingClient:
    def __init__(self):
        self.emitted = []
        self.disconnects = 0

    def emit(self, event, *data):
        self.emitted.append(event)

    def disconnect(self):
        self.disconnects += 1


class CountedVideo:
    path = "videos\\clip.avi"

    def __init__(self, frames_count):
        self.frames_count = frames_count

    def process(self, detections, alpha, draw_detections):
        return ("frame", detections, alpha, draw_detections)


def make(frames_count=10, max_buffer_size=150):
    return DetectionIterator("computer_vision", "object_detection", "yolo", RecordingClient(),
                             CountedVideo(frames_count), 0.3, max_buffer_size, True)


def first_emit(iterator):
    iterator.start()
    deadline = time.monotonic() + 2
    while not iterator.sio.emitted:
        assert time.monotonic() < deadline
        time.sleep(0.005)
    # End the thread: the video is over.
    iterator.current_frame = iterator.video.frames_count
    iterator.buffer_check_thread.join(timeout=2)
    assert not iterator.buffer_check_thread.is_alive()
    return iterator.sio.emitted[0]


@pytest.mark.parametrize("max_buffer_size, waiting, expected", [
    (150, 150, "resume_video_detection"),
    (150, 151, "pause_video_detection"),
    (0, 0, "resume_video_detection"),
    (0, 1, "pause_video_detection"),
])
def test_back_pressure_pauses_only_above_the_threshold(max_buffer_size, waiting, expected):
    iterator = make(frames_count=1000, max_buffer_size=max_buffer_size)
    for i in range(waiting):
        iterator.add_to_buffer(i)
    assert first_emit(iterator) == expected


def test_back_pressure_asks_about_once_a_second():
    iterator = make(frames_count=1000)
    iterator.start()
    time.sleep(2.5)
    iterator.current_frame = 1000
    iterator.buffer_check_thread.join(timeout=2)
    assert iterator.sio.emitted == ["resume_video_detection"] * 3


def test_payloads_added_before_start_come_first_and_the_end_follows_one_more_request(capsys):
    iterator = make(frames_count=3)
    iterator.add_to_buffer("a")
    stream = iterator.get_detections()
    threading.Timer(0.1, iterator.start).start()
    assert next(stream) == ("frame", "a", 0.3, True)
    iterator.add_to_buffer("b")
    iterator.add_to_buffer("c")
    iterator.add_to_buffer("late")
    assert [item[1] for item in (next(stream), next(stream))] == ["b", "c"]
    assert iterator.sio.disconnects == 0
    with pytest.raises(StopIteration):
        next(stream)
    assert iterator.sio.disconnects == 1
    assert iterator.buffer == ["late"]
    assert "yolo finished detecting videos\\clip.avi" in capsys.readouterr().out


def test_a_video_without_frames_ends_at_the_first_request():
    iterator = make(frames_count=0)
    iterator.start()
    assert list(iterator.get_detections()) == []
    assert iterator.sio.disconnects == 1
    iterator.buffer_check_thread.join(timeout=2)
    assert iterator.sio.emitted == []


def test_a_failing_process_ends_the_sequence_and_releases_the_client():
    iterator = make(frames_count=5)

    def broken(*args):
        raise ValueError("bad frame")

    iterator.video.process = broken
    iterator.add_to_buffer("a")
    iterator.start()
    stream = iterator.get_detections()
    with pytest.raises(ValueError, match="bad frame"):
        next(stream)
    assert iterator.sio.disconnects == 1
    iterator.buffer_check_thread.join(timeout=2)
    assert not iterator.buffer_check_thread.is_alive()
    assert list(stream) == []
