"""`zimra connect` in a child process running object-detection training
sessions: the fake platform (REST and machine WebSocket) starts them; the
machine installs the algorithm's code from the platform, pulls the dataset
by its manifest from a file server, translates it for the algorithm and
trains with the algorithm's own code, a small fake whose metrics reach the
platform. A STOP at any stage leaves the machine ready for the next START."""
import hashlib
import io
import json
import types
import zipfile

import cv2
import numpy
import pytest

from fakes.connect import connected, prepared_machine, wait_for
from fakes.files import Error, FileServer, Stall
from fakes.machine_socket import MachineSocket
from fakes.platform import FakePlatform
from zimra.__internal.connectors import constants as c

# The algorithm's code: it counts the translated training images, logs one
# entry per epoch, and ends early once it is unloaded.
ALGORITHM = '''
import os
import threading

from zimra.__internal.data import config


class Algorithm:
    def __init__(self, version):
        self.version = version
        self.logger = None
        self.unloaded = threading.Event()

    def set_logger(self, logger):
        self.logger = logger

    def unload(self):
        self.unloaded.set()

    def train(self, dataset, experiment, hyperparameters, weights, kwargs):
        formats = os.path.join(config.get_system_folder_path(), "computer-vision", "object-detection",
                               "datasets", dataset, "formats", "yolov8")
        images = len(os.listdir(os.path.join(formats, "train", "images")))
        with open(os.path.join(kwargs["code_path"], "..", "weights", weights), "rb") as file:
            weights_size = len(file.read())
        for epoch in range(1, kwargs["epochs"] + 1):
            self.logger.log({"epoch": epoch, "loss": 1 / epoch, "images": images, "weights": weights_size,
                             "lr": hyperparameters["lr"], "summary": f"epoch {epoch} done"})
            if self.unloaded.wait(hyperparameters["pause"]):
                return
'''

CLASSES = [{"id": 4, "name": "car", "color": "#ff0000", "is_superclass": False}]
BOX = [{"class_id": 4, "x": 2, "y": 1, "width": 4, "height": 2, "keypoints": []}]
STALLED = "/v1/0"
NO_SESSION = "no session is running currently."  # the first file of the manifest


def zipped(files):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for name, content in files.items():
            archive.writestr(name, content)
    return buffer.getvalue()


def png(width, height):
    return cv2.imencode(".png", numpy.full((height, width, 3), 90, dtype=numpy.uint8))[1].tobytes()


def dataset_files():
    """The dataset in the layout the platform stores: images and their
    labels per split."""
    return {
        "train/images/a.png": png(8, 4), "train/labels/a.json": json.dumps(BOX).encode(),
        "train/images/b.png": png(8, 4), "train/labels/b.json": json.dumps(BOX).encode(),
        "valid/images/c.png": png(8, 4), "valid/labels/c.json": json.dumps(BOX).encode(),
        "test/images/d.png": png(8, 4),
    }


def publish(platform, files_server, project_id, dataset):
    """Serves the files from the file server and their manifest where the
    platform's manifest task points."""
    entries = {}
    for number, (name, data) in enumerate(dataset_files().items()):
        path = f"/v1/{number}"
        files_server.add(path, data)
        entries[name] = {"url": files_server.url(path), "etag": hashlib.md5(data).hexdigest()}
    platform.add_file(f"manifests/{project_id}/{dataset}/manifest.json",
                      json.dumps({"files": entries, "classes": CLASSES}).encode())


def start(channel, experiment_id, epochs=3, pause=0.0, **changes):
    args = {
        "update_interval": 0.05, "download_parallel_files_count": 2,
        "algorithm": {"path_name": "yolo", "version_path_name": "v3"},
        "dataset": "cars", "dataset_id": 11, "classes": CLASSES,
        "experiment": f"experiment {experiment_id}", "experiment_id": experiment_id, "weights": "coco",
        "setup": [{"key": "epochs", "value": epochs}, {"key": "batch_size", "value": 2},
                  {"key": "device", "value": "cpu"}],
        "hyperparameters": [{"key": "lr", "value": 0.01}, {"key": "pause", "value": pause}],
        **changes,
    }
    return frame(c.START, channel, {"args": args, "key": "s-1", "project_id": "proj"})


def frame(command, channel, args=None):
    return {"namespace": c.TRAINING_SESSION, "channel_name": channel,
            "content": {"command": command, "args": args, "subfield": c.OBJECT_DETECTION}}


class Experiments:
    """What the platform heard of each experiment: its notices, in order,
    and the metric entries posted."""

    def __init__(self, platform):
        self.platform = platform

    def notices(self, experiment_id):
        prefix = f"/projects/proj/training/sessions/s-1/experiments/{experiment_id}/"
        return [r.path[len(prefix):].strip("/") for r in self.platform.requests
                if r.path.startswith(prefix) and not r.path.endswith("/metrics/update/")]

    def metrics(self, experiment_id):
        path = f"/projects/proj/training/sessions/s-1/experiments/{experiment_id}/metrics/update/"
        entries = []
        for request in self.platform.requests_to("POST", path):
            entries.extend(request.json()["content"]["data"]["content"])
        return entries


@pytest.fixture
def machine(tmp_path):
    """The fake platform offering the algorithm and the dataset, and a
    machine connected to it; `errors()` lists the ERROR notices sent."""
    with FakePlatform() as platform, MachineSocket(token=platform.token) as socket, \
            FileServer() as files_server:
        platform.add_algorithm("yolo", code=zipped({"algorithm.py": ALGORITHM}), weights={"coco": b"w" * 10})
        publish(platform, files_server, "proj", "cars")
        environment = prepared_machine(tmp_path / "home", platform, socket)
        environment["ZIMRA_TEST_STANDINS"] = "quick-polls"
        with connected(environment) as child:
            wait_for(lambda: socket.connections >= 1, "the machine to connect")
            yield types.SimpleNamespace(platform=platform, socket=socket, files=files_server, child=child,
                                  home=tmp_path / "home", experiments=Experiments(platform))
        assert "Traceback" not in child.errors, child.output + child.errors


def statuses(socket, channel):
    prefix = "TRAINING_SESSION_EXPERIMENT_API_"
    return [m["data"]["content"][len(prefix):] for m in socket.messages
            if m.get("channel_name") == channel and m["data"]["type"] == prefix + c.STATUS]


def errors(socket, channel=None):
    """The ERROR notices sent on `channel`, or on every channel but the
    idle probes'."""
    return [m["data"]["message"] for m in socket.messages
            if m["namespace"] == c.NOTIFICATION and m["data"]["type"] == c.ERROR
            and (m["channel_name"] == channel if channel else not m["channel_name"].startswith("probe-"))]


def idle(machine):
    """Waits until the machine has no session and nothing on its loop: a
    STOP then is refused at once."""
    channel = f"probe-{len(machine.socket.messages)}"
    machine.socket.send(frame(c.STOP, channel))
    wait_for(lambda: errors(machine.socket, channel) == [NO_SESSION], "the machine to be idle")


def train_to_the_end(machine, channel, experiment_id):
    machine.socket.send(start(channel, experiment_id))
    wait_for(lambda: "finished" in machine.experiments.notices(experiment_id), f"experiment {experiment_id}")
    idle(machine)


def test_a_training_session_runs_from_start_to_finished(machine):
    train_to_the_end(machine, "start-ch", 7)

    assert machine.experiments.notices(7) == ["started", "finished"]
    # Two translated training images, the installed weights, and no summary.
    assert machine.experiments.metrics(7) == [
        {"epoch": epoch, "loss": 1 / epoch, "images": 2, "weights": 10, "lr": 0.01} for epoch in (1, 2, 3)]
    formats = machine.home / ".zimra" / "computer-vision" / "object-detection" / "datasets" / "cars" / "formats"
    assert (formats / "yolov8" / "train" / "labels" / "a.txt").read_text().split()[:5] == \
        ["0", "0.5", "0.5", "0.5", "0.5"]
    assert statuses(machine.socket, "start-ch") == [c.PULLING_DATASET, c.DATASET_PULLED, c.TRANSLATING_DATASET,
                                                    c.DATASET_TRANSLATED]
    assert errors(machine.socket) == []



def during_the_installation(machine):
    # The platform's file host holds the code download up; the next request
    # of it is served at once.
    code = "/files/algorithms/yolo/code.zip"
    machine.platform.file_server.script(code, Stall(after=8, seconds=30))
    machine.socket.send(start("start-ch", 7))
    wait_for(lambda: machine.platform.file_server.requests_for(code), "the code download")


def during_the_pull(machine):
    machine.files.script(STALLED, Stall(after=10, seconds=30))
    machine.socket.send(start("start-ch", 7))
    wait_for(lambda: machine.files.requests_for(STALLED), "the stalled download")


def during_the_training(machine):
    machine.socket.send(start("start-ch", 7, epochs=1000, pause=0.05))
    wait_for(lambda: machine.experiments.metrics(7), "the first metrics")


def after_a_failed_installation(machine):
    machine.platform.script("POST", "/algorithms/yolo/installation/", 500)
    machine.socket.send(start("start-ch", 7))
    wait_for(lambda: errors(machine.socket), "the error")


@pytest.mark.parametrize("stage", [during_the_installation, during_the_pull, during_the_training,
                                   after_a_failed_installation])
def test_a_stop_leaves_the_machine_ready_for_the_next_start(machine, stage):
    stage(machine)
    failed = errors(machine.socket)

    machine.socket.send(frame(c.STOP, "stop-ch"))
    wait_for(lambda: "stopped" in machine.experiments.notices(7), "the stopped notice")
    idle(machine)
    train_to_the_end(machine, "start-2", 8)

    assert machine.experiments.notices(7) == ["started", "stopped"]
    assert machine.experiments.notices(8) == ["started", "finished"]
    assert [entry["epoch"] for entry in machine.experiments.metrics(8)] == [1, 2, 3]
    # A failure reaches the platform once; a stop adds none.
    assert errors(machine.socket) == failed and len(failed) == (stage is after_a_failed_installation)


@pytest.mark.parametrize("arrange, changes, text, reached", [
    (lambda machine: machine.files.script("/v1/1", Error(404)), {}, "server answered 404", [c.PULLING_DATASET]),
    (lambda machine: None, {"dataset": "../../../../../ESCAPED-dataset"}, "is not a folder name", []),
], ids=["file-not-found", "dataset-name-leaving-the-folder"])
def test_a_pull_that_cannot_succeed_is_reported_once_and_the_machine_goes_idle(machine, arrange, changes, text,
                                                                                reached):
    arrange(machine)
    machine.socket.send(start("start-ch", 7, **changes))
    wait_for(lambda: errors(machine.socket), "the error")
    if reached:
        # As after any failed stage, the stop ends the session.
        machine.socket.send(frame(c.STOP, "stop-ch"))
        wait_for(lambda: "stopped" in machine.experiments.notices(7), "the stopped notice")
    # A name that would leave the folder is refused before any session starts.
    idle(machine)

    [error] = errors(machine.socket)
    assert text in error
    assert statuses(machine.socket, "start-ch") == reached
    assert not (machine.home.parent / "ESCAPED-dataset").exists()
