import os
import sys
import types

import pytest

from zimra.__internal.controllers.algorithm import operations
from zimra.__internal.data import config as data_config
from zimra.__internal.data.persistance import algorithms as algorithms_persistance


def installed(name, subfield="object-detection", label_format="yolov8"):
    algorithms_persistance.save(name, "computer-vision", subfield, label_format)
    folder = os.path.join(data_config.get_system_folder_path(), "computer-vision", subfield,
                          "algorithms", name)
    os.makedirs(os.path.join(folder, "code"))
    with open(os.path.join(folder, "code", "train.py"), "w") as f:
        f.write("")
    return folder


def test_listing_shows_every_installed_algorithm_by_name(home, capsys):
    operations.list_installed()
    assert "no algorithms installed" in capsys.readouterr().out
    installed("yolo")
    installed("ocr-net", "ocr", "paddleocr")
    operations.list_installed()
    lines = capsys.readouterr().out.splitlines()
    assert [line.split()[0] for line in lines[1:]] == ["ocr-net", "yolo"]
    assert "paddleocr" in lines[1]


def test_removal_deletes_the_record_and_the_folder_and_nothing_beside_it(home, capsys):
    folder = installed("yolo")
    neighbour = installed("yolo2")
    operations.remove_algorithm(types.SimpleNamespace(algorithm_name="yolo"))
    assert not os.path.exists(folder)
    assert algorithms_persistance.get("yolo") is None
    assert os.path.exists(neighbour) and algorithms_persistance.get("yolo2") is not None
    assert "yolo removed" in capsys.readouterr().out


@pytest.mark.parametrize("name, message", [
    (None, "Usage: zimra remove"),
    ("ghost", "ghost is not installed"),
])
def test_removing_nothing_or_an_unknown_algorithm_is_a_clear_error(home, name, message):
    with pytest.raises(ValueError, match=message):
        operations.remove_algorithm(types.SimpleNamespace(algorithm_name=name))


def test_a_stored_record_that_would_lead_outside_its_folder_removes_nothing(home):
    algorithms_persistance.save("..", "computer-vision", "object-detection", "yolov8")
    keep = os.path.join(data_config.get_system_folder_path(), "computer-vision", "object-detection",
                        "algorithms", "other")
    os.makedirs(keep)
    with pytest.raises(ValueError):
        operations.remove_algorithm(types.SimpleNamespace(algorithm_name=".."))
    assert os.path.isdir(keep)


@pytest.fixture
def containers(monkeypatch):
    """The container module: two running algorithms; records kills."""
    module = types.ModuleType("zimra.__internal.utils.docker.container")
    module.killed = []
    module.running = [{"id": "a1b2c3", "name": "yolo"}, {"id": "d4e5f6", "name": "ocr-net"}]
    module.get_all_algorithms_running = lambda: list(module.running)
    module.kill_algorithm = module.killed.append
    monkeypatch.setitem(sys.modules, module.__name__, module)
    return module


def test_ps_lists_the_running_algorithm_containers(containers, capsys):
    operations.list_running()
    lines = capsys.readouterr().out.splitlines()
    assert [line.split() for line in lines[1:]] == [["a1b2c3", "yolo"], ["d4e5f6", "ocr-net"]]
    containers.running = []
    operations.list_running()
    assert "no algorithms running" in capsys.readouterr().out


def test_kill_stops_the_named_container_and_needs_an_id(containers):
    operations.kill_algorithm(types.SimpleNamespace(algorithm_id="a1b2c3"))
    assert containers.killed == ["a1b2c3"]
    with pytest.raises(ValueError, match="Usage: zimra kill"):
        operations.kill_algorithm(types.SimpleNamespace(algorithm_id=None))
    assert containers.killed == ["a1b2c3"]


@pytest.mark.parametrize("call", [
    lambda: operations.list_running(),
    lambda: operations.kill_algorithm(types.SimpleNamespace(algorithm_id="a1")),
])
def test_without_the_container_engine_control_ps_and_kill_say_so(monkeypatch, call):
    monkeypatch.setitem(sys.modules, "zimra.__internal.utils.docker.container", None)
    with pytest.raises(RuntimeError, match="no container engine control"):
        call()
