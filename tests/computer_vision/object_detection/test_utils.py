"""Media helpers handed to object-detection algorithms."""
import numpy
import pytest

from zimra.computer_vision.exceptions import VideoReadError
from zimra.computer_vision.object_detection.utils import Video, crop

IMAGE = numpy.arange(10 * 12).reshape(10, 12)


@pytest.mark.parametrize("box, rows, columns", [
    ([2, 3, 5, 7], (3, 7), (2, 5)),
    ([-4, -4, 3, 2], (0, 2), (0, 3)),  # clamped to the image
    ([5, 7, 2, 3], (3, 7), (2, 5)),  # corners given the other way round
    ([10, 8, 40, 40], (8, 10), (10, 12)),
    ([1.6, 2.4, 3.5, 4.49], (2, 4), (2, 4)),  # pixel coordinates rounded
])
def test_crop_cuts_the_detection_box(box, rows, columns):
    expected = IMAGE[rows[0]:rows[1], columns[0]:columns[1]]
    assert numpy.array_equal(crop(IMAGE, {"class": "text", "box": box}), expected)


@pytest.mark.parametrize("detection", [{"class": "text"}, {"box": [1, 2, 3]}, {"box": "abcd"}])
def test_crop_refuses_a_detection_without_a_usable_box(detection):
    with pytest.raises(ValueError, match="box"):
        crop(IMAGE, detection)


def test_a_video_that_cannot_be_opened_is_refused(tmp_path):
    with pytest.raises(VideoReadError, match="missing.avi"):
        Video(str(tmp_path / "missing.avi"))


def test_a_video_counts_its_frames_and_runs_out_of_them_clearly(video_path):
    video = Video(video_path)
    assert video.frames_count == 8
    assert not video.drawing_thread.is_alive()
    for _ in range(8):
        frame, detections = video.process([], 0.25, False)
        assert frame.shape == (24, 32, 3) and detections == []
    with pytest.raises(VideoReadError, match="next frame"):
        video.process([], 0.25, False)
