"""The algorithm client: starting an installed algorithm's container (or,
in raw-code mode, loading its code), the device names of the sessions,
and stopping what it started."""
import os
import socket
import sys
import types

import pytest

from zimra import client as client_module
from zimra.__internal.data.persistance import algorithms as algorithms_persistance
from zimra.__internal.utils import system
from zimra.__internal.utils.docker import container as container_control


class FakeContainer:
    def __init__(self, log, short_id):
        self.log, self.short_id = log, short_id

    def stop(self):
        self.log.append(("stop", self.short_id))

    def remove(self, force=False):
        self.log.append(("remove", self.short_id, force))


class FakeServedAlgorithm:
    """Stands in for ObjectDetectionAlgorithm: records what it is built with
    and the device its load_weights receives."""

    def __init__(self, field_name, subfield_name, algorithm_name, base_url, cuda_available, container_id,
                 version="default"):
        self.built = (field_name, subfield_name, algorithm_name, base_url, cuda_available, container_id, version)
        self.loaded = []

    def load_weights(self, weights, tag="default", device="cpu"):
        self.loaded.append((weights, device))


@pytest.fixture
def engine(home, monkeypatch):
    """An installed algorithm "yolo" and a container engine whose started
    containers listen on the host port asked for (unless `silent`)."""
    algorithms_persistance.save("yolo", "computer-vision", "object-detection", "yolo")
    fake = types.SimpleNamespace(log=[], listeners=[], silent=False, cuda=True)

    def run_algorithm(algorithm_name, ports, runtime, volumes, detach=True):
        [(inside, (host, port))] = ports.items()
        fake.log.append(("run", algorithm_name, inside, host, runtime, volumes))
        if not fake.silent:
            listener = socket.socket()
            listener.bind((host, port))
            listener.listen()
            fake.listeners.append(listener)
        return FakeContainer(fake.log, f"c{len(fake.listeners)}"), fake.cuda

    monkeypatch.setattr(container_control, "run_algorithm", run_algorithm)
    monkeypatch.setitem(sys.modules, "zimra.computer_vision.object_detection.algorithm",
                        types.SimpleNamespace(ObjectDetectionAlgorithm=FakeServedAlgorithm))
    monkeypatch.setattr(client_module, "_served_class", None)
    monkeypatch.setattr(system, "using_raw_code", False)
    yield fake
    for listener in fake.listeners:
        listener.close()


def test_get_starts_the_container_and_talks_to_its_port_on_this_machine_only(engine, home):
    client = client_module.Client(remote=True)

    algorithm = client.get("yolo", version="v8")

    [(_, name, inside, host, runtime, volumes)] = engine.log
    port = engine.listeners[0].getsockname()[1]
    system_folder = os.path.join(str(home), ".zimra")
    assert (name, inside, host, runtime) == ("yolo", "5000/tcp", "127.0.0.1", "nvidia")
    assert volumes == {system_folder: {"bind": system_folder, "mode": "rw"}}
    assert algorithm.built == ("computer-vision", "object-detection", "yolo", f"http://127.0.0.1:{port}", True,
                               "c1", "v8")


@pytest.mark.parametrize("device, sent", [("cuda", "gpu"), ("gpu", "gpu"), ("cpu", "cpu"), ("mps", "cpu")])
def test_the_sessions_device_names_are_mapped_for_the_algorithm_server(engine, device, sent):
    algorithm = client_module.Client().get("yolo")

    algorithm.load_weights("coco", device=device)

    assert algorithm.loaded == [("coco", sent)]


def test_close_stops_every_started_container_once(engine):
    client = client_module.Client()
    client.get("yolo")
    client.get("yolo")

    client.close()
    client.close()

    assert [entry for entry in engine.log if entry[0] != "run"] == [
        ("stop", "c1"), ("remove", "c1", True), ("stop", "c2"), ("remove", "c2", True)]


def test_a_server_that_never_listens_is_stopped_and_reported(engine, monkeypatch):
    engine.silent = True
    monkeypatch.setattr(client_module, "SERVER_START_TIMEOUT", 0.2)
    client = client_module.Client()

    with pytest.raises(client_module.AlgorithmStartError, match="^yolo didn't start listening within 0.2 seconds$"):
        client.get("yolo")

    assert engine.log[1:] == [("stop", "c0"), ("remove", "c0", True)] and client.containers == []


def test_an_algorithm_that_is_not_installed_is_refused(home):
    with pytest.raises(client_module.AlgorithmNotInstalled, match="^ssd is not installed on this machine$"):
        client_module.Client().get("ssd")


CODE = '''
class Algorithm:
    def __init__(self, version):
        self.version = version
        self.calls = []

    def load_weights(self, weights, device="cpu"):
        self.calls.append(("load_weights", weights, device))

    def detect(self, image):
        return [{"class": "cat", "image": image}]
'''


def test_raw_code_mode_loads_the_algorithms_own_code(engine, home, monkeypatch):
    monkeypatch.setattr(system, "using_raw_code", True)
    code_path = os.path.join(str(home), ".zimra", "computer-vision", "object-detection", "algorithms", "yolo",
                             "code")
    os.makedirs(code_path)
    with open(os.path.join(code_path, "algorithm.py"), "w") as file:
        file.write(CODE)

    algorithm = client_module.Client().get("yolo", version="v2")
    for device in ("gpu", "cuda", "cpu"):
        algorithm.load_weights("coco", device=device)
    algorithm.set_logger("the logger")

    assert algorithm.version == "v2" and algorithm.get_code_path() == code_path
    assert algorithm.calls == [("load_weights", "coco", "cuda"), ("load_weights", "coco", "cuda"),
                               ("load_weights", "coco", "cpu")]
    assert algorithm.logger == "the logger" and algorithm.detect("img") == [{"class": "cat", "image": "img"}]
    assert engine.log == []
