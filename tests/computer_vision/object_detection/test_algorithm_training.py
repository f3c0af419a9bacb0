"""Training on the fake algorithm server, and the metrics buffer."""
import threading
import time

import pytest
import socketio

from zimra.exceptions import TrainingError
from zimra.computer_vision.object_detection import algorithm as algorithm_module
from zimra.computer_vision.object_detection.algorithm import ObjectDetectionAlgorithm, TrainingIterator

# The server's error is raised on the client's event thread as well.
pytestmark = pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")


def make(server):
    return ObjectDetectionAlgorithm("computer_vision", "object_detection", "yolo", server.url, False, "c-1")


def test_training_hands_out_every_metric_in_order(server, capsys):
    server.metrics = [{"epoch": i, "loss": 1 / (i + 1)} for i in range(30)]
    metrics = make(server).train("ds-1", "exp-1", {"lr": 0.01}, "last.pt", epochs=10, batch_size=16)
    assert algorithm_module.training is True
    assert list(metrics) == server.metrics

    assert server.data_of("train") == [{"dataset": "ds-1", "experiment": "exp-1", "hyperparameters": {"lr": 0.01},
                                        "weights": "last.pt", "kwargs": {"epochs": 10, "batch_size": 16}}]
    lines = [line.split("[zimra]\x1b[0m ")[-1] for line in capsys.readouterr().out.splitlines() if line]
    assert lines[1:] == ["new training session:", "- dataset = ds-1", "- weights = last.pt", "- epochs = 10",
                         "- batch_size = 16", "started training yolo", "waiting for training metrics...",
                         "yolo finished training"]
    server.wait_for(lambda: "disconnect" in server.event_names)


def test_training_defaults_share_one_untouched_mapping(rest_server):
    algorithm = make(rest_server)
    for _ in range(2):
        assert list(algorithm.train("ds", "exp")) == []
    first, second = rest_server.data_of("train")
    assert first == second == {"dataset": "ds", "experiment": "exp", "hyperparameters": {}, "weights": "",
                               "kwargs": {}}


TRAINING_FAILURES = [
    # server ending, error class, message pattern
    (("error_ocurred", "out of memory"), TrainingError, "^out of memory$"),
    ("drop", socketio.exceptions.ConnectionError, "before training finished"),
]


@pytest.mark.parametrize("ending, error, pattern", TRAINING_FAILURES)
def test_training_failures_end_the_sequence_with_their_error(server, capsys, ending, error, pattern):
    server.metrics = [{"epoch": 0}, {"epoch": 1}]
    server.training_ending = ending
    received = []
    with pytest.raises(error, match=pattern):
        for metrics in make(server).train("ds", "exp"):
            received.append(metrics)
    assert received == server.metrics
    server.wait_for(lambda: "disconnect" in server.event_names)
    if error is TrainingError:
        assert "ERROR:" in capsys.readouterr().out


def test_a_request_that_cannot_be_sent_fails_the_call_instead_of_waiting(rest_server):
    with pytest.raises(TypeError):
        make(rest_server).train(object(), "exp")
    assert "train" not in rest_server.event_names


def test_an_unreachable_server_fails_training_without_printing(capsys):
    from fakes.algorithm_server import AlgorithmServer

    with AlgorithmServer() as server:
        algorithm = make(server)
    capsys.readouterr()
    with pytest.raises(socketio.exceptions.ConnectionError):
        algorithm.train("ds", "exp")
    assert capsys.readouterr().out == ""


def test_two_runs_at_once_keep_their_own_metrics():
    from fakes.algorithm_server import AlgorithmServer

    with AlgorithmServer() as slow, AlgorithmServer() as fast:
        slow.metrics, slow.metrics_interval = [{"slow": i} for i in range(10)], 0.03
        fast.metrics = [{"fast": i} for i in range(3)]
        results = {}

        def run(name, server):
            results[name] = list(make(server).train("ds", "exp"))

        threads = [threading.Thread(target=run, args=("slow", slow)), threading.Thread(target=run, args=("fast", fast))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=20)
    assert results == {"slow": slow.metrics, "fast": fast.metrics}


# --- the buffer on its own ----------------------------------------------------

class RecordingClient:
    def __init__(self):
        self.disconnects = 0

    def disconnect(self):
        self.disconnects += 1


@pytest.fixture
def buffer():
    return TrainingIterator("computer_vision", "object_detection", "yolo", RecordingClient())


def test_payloads_come_out_as_the_very_objects_added(buffer):
    payloads = [{"epoch": 1}, {"epoch": 2}, [3]]
    buffer.start()
    for payload in payloads:
        buffer.add_metrics(payload)
    stream = buffer.get_metrics()
    assert all(next(stream) is payload for payload in payloads)


def test_a_payload_from_another_thread_wakes_the_waiting_consumer(buffer):
    buffer.start()
    stream = buffer.get_metrics()
    payload = {"late": True}
    threading.Timer(0.1, buffer.add_metrics, args=(payload,)).start()
    started = time.monotonic()
    assert next(stream) is payload
    assert time.monotonic() - started < 1


# how the run ends, what the closing line holds, error raised
ENDINGS = [
    (lambda b: b.stop(), "yolo finished training", None),
    (lambda b: b.error(""), "yolo finished training", None),
    (lambda b: b.error("disk full"), "ERROR:\x1b[0m disk full", TrainingError),
]


@pytest.mark.parametrize("end, closing, error", ENDINGS)
def test_an_ended_run_hands_out_what_came_before_its_end_and_disconnects_once(buffer, capsys, end, closing,
                                                                             error):
    buffer.start()
    for i in range(3):
        buffer.add_metrics({"epoch": i})
    end(buffer)
    stream = buffer.get_metrics()
    # The payloads that came before the end are not lost to a consumer that
    # was slower than the server.
    assert [next(stream) for _ in range(3)] == [{"epoch": i} for i in range(3)]
    assert buffer.sio.disconnects == 0
    if error is None:
        assert list(stream) == []
        out = capsys.readouterr().out
        assert out.startswith("\n") and closing in out
    else:
        with pytest.raises(error, match="^disk full$"):
            next(stream)
        assert closing in capsys.readouterr().out
    assert buffer.sio.disconnects == 1
    assert list(stream) == []
    assert buffer.sio.disconnects == 1


def test_a_sequence_before_start_ends_at_once(buffer, capsys):
    assert list(buffer.get_metrics()) == []
    assert buffer.sio.disconnects == 1
    assert capsys.readouterr().out.startswith("\n")


def test_a_field_set_directly_is_seen_by_the_waiting_consumer(buffer):
    buffer.start()
    threading.Timer(0.1, setattr, args=(buffer, "training", False)).start()
    assert list(buffer.get_metrics()) == []


def test_an_end_event_with_extra_data_ends_the_run(rest_server):
    rest_server.metrics = [{"epoch": 0}]
    rest_server.training_ending = ("finished_training", {"epochs": 1})
    assert list(make(rest_server).train("ds", "exp")) == [{"epoch": 0}]


def test_a_metric_slow_to_take_in_is_not_overtaken_by_the_next(server, monkeypatch):
    # The client must hand on the server's messages in the order they came,
    # however long the first one takes to be taken in.
    class Slow(TrainingIterator):
        def add_metrics(self, metrics):
            if metrics["epoch"] == 0:
                time.sleep(0.3)
            super().add_metrics(metrics)

    monkeypatch.setattr(algorithm_module, "TrainingIterator", Slow)
    server.metrics = [{"epoch": i} for i in range(5)]
    assert list(make(server).train("ds", "exp")) == server.metrics
    server.wait_for(lambda: "disconnect" in server.event_names)
