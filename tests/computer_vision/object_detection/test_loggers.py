"""The training loggers: plain metric values, the object-detection buffer
shared with the training thread, and the OCR logger's timed posts."""
import json
import threading

import numpy
import pytest

from zimra.computer_vision.object_detection import utils
from zimra.computer_vision.object_detection.loggers import OCRLogger, ObjectDetectionLogger, plain


def test_the_utils_module_offers_the_loggers():
    assert (utils.ObjectDetectionLogger, utils.OCRLogger) == (ObjectDetectionLogger, OCRLogger)


@pytest.mark.parametrize(
    "value, expected",
    [
        (numpy.float32(0.5), 0.5),
        (numpy.int64(3), 3),
        (numpy.bool_(True), True),
        (numpy.array([[1, 2]], dtype=numpy.uint8), [[1, 2]]),
        ({"loss": numpy.float64(0.25), "maps": (numpy.int32(1), "x"), "name": "run"},
         {"loss": 0.25, "maps": [1, "x"], "name": "run"}),
    ],
)
def test_numpy_values_become_plain_ones_that_json_writes(value, expected):
    result = plain(value)

    assert result == expected and type(result) is type(expected)
    assert json.loads(json.dumps(result)) == json.loads(json.dumps(expected))


def test_reports_from_the_training_thread_are_taken_once_each_in_order():
    logger = ObjectDetectionLogger(None, "token", 1, "k", 2, upload_tfjs=False)
    taken = []

    def train():
        for step in range(20000):
            logger.log({"step": numpy.int64(step)})

    thread = threading.Thread(target=train)
    thread.start()
    while thread.is_alive():
        taken.extend(logger.take())
    thread.join()
    taken.extend(logger.take())

    assert taken == [{"step": step} for step in range(20000)] and logger.buffer == []


def test_a_closed_object_detection_logger_keeps_what_it_has_and_takes_nothing_more():
    logger = ObjectDetectionLogger(None, "token", 1, "k", 2)
    logger.log({"loss": 1})
    logger.close()
    logger.log({"loss": 2})

    assert logger.take() == [{"loss": 1}] and logger.take() == []


class Poster:
    """The session side of the OCR logger: its post_metrics_update and the
    loop's run_until_complete, recording each batch posted."""

    def __init__(self):
        self.posted = []

    async def post_metrics_update(self, metrics):
        self.posted.append(metrics)

    def run_until_complete(self, coroutine):
        try:
            coroutine.send(None)
        except StopIteration:
            pass


def test_the_ocr_logger_posts_each_report_when_its_interval_has_passed():
    poster = Poster()
    logger = OCRLogger(poster.run_until_complete, poster.post_metrics_update, "t", 1, "k", 2, update_interval=0)

    logger.log({"acc": numpy.float32(0.5)})
    logger.log({"acc": 0.75})

    assert poster.posted == [[{"acc": 0.5}], [{"acc": 0.75}]]


def test_the_ocr_logger_gathers_reports_until_close_posts_them_once():
    poster = Poster()
    logger = OCRLogger(poster.run_until_complete, poster.post_metrics_update, "t", 1, "k", 2, update_interval=3600)

    logger.log({"epoch": 1})
    logger.log({"epoch": 2})
    assert poster.posted == []
    logger.close()
    logger.close()
    logger.log({"epoch": 3})

    assert poster.posted == [[{"epoch": 1}, {"epoch": 2}]]


def test_closing_an_ocr_logger_without_reports_posts_nothing():
    poster = Poster()
    OCRLogger(poster.run_until_complete, poster.post_metrics_update, "t", 1, "k", 2).close()

    assert poster.posted == []
