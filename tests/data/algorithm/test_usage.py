import dbm.dumb
import os
import types

import pytest

from zimra.__internal.data import config as data_config
from zimra.__internal.data.algorithm import usage
from fakes.processes import run_python



class Recorder:
    def __init__(self, wrapped=None):
        self.wrapped = wrapped
        self.calls = []


class ExitHandlers(Recorder):
    def register(self, function):
        self.calls.append(function)


class Operations(Recorder):
    def open_shelve(self, path):
        self.calls.append(path)
        return self.wrapped.open_shelve(path)


@pytest.fixture
def shelf_home(tmp_path, monkeypatch):
    monkeypatch.setenv("ZIMRA_HOME", str(tmp_path))
    os.makedirs(data_config.get_system_folder_path())
    monkeypatch.setattr(usage, "usage_shelve", None)
    exit_handlers = ExitHandlers()
    operations = Operations(usage.io_operations)
    monkeypatch.setattr(usage, "atexit", exit_handlers)
    monkeypatch.setattr(usage, "io_operations", operations)
    yield types.SimpleNamespace(exit_handlers=exit_handlers, operations=operations)
    if usage.usage_shelve is not None:
        usage.usage_shelve.close()


def algorithm(field="computer-vision", subfield="object-detection", name="yolo"):
    return types.SimpleNamespace(field_name=field, subfield_name=subfield, name=name)


def test_the_shelf_is_opened_once_and_closed_at_exit(shelf_home):
    store = usage.get_shelve()
    assert store is not None
    assert usage.get_shelve() is store
    assert usage.usage_shelve is store
    assert shelf_home.operations.calls == [data_config.algorithms_usage_shelve_path]
    assert shelf_home.exit_handlers.calls == [store.close]


def test_an_unopenable_shelf_gives_none_silently_and_is_tried_again(shelf_home, capsys):
    os.rmdir(data_config.get_system_folder_path())
    assert usage.get_shelve() is None
    assert usage.get_usage_from_shelve(algorithm()) is None
    assert shelf_home.exit_handlers.calls == []
    assert capsys.readouterr() == ("", "")
    os.makedirs(data_config.get_system_folder_path())
    assert usage.get_shelve() is not None
    assert len(shelf_home.operations.calls) == 3
    assert len(shelf_home.exit_handlers.calls) == 1


NEW = {"inference_count": 0, "inference_time": 0}
USED = {"inference_count": 7, "inference_time": 2.5}


@pytest.mark.parametrize(
    "before, after",
    [
        pytest.param({}, {"computer-vision": {"object-detection": {"yolo": NEW}}}, id="empty"),
        pytest.param(
            {"computer-vision": {"object-detection": {"yolo": USED}}},
            {"computer-vision": {"object-detection": {"yolo": USED}}},
            id="counters-kept",
        ),
        pytest.param(
            {"computer-vision": {"ocr": {"paddle": USED}}},
            {"computer-vision": {"ocr": {"paddle": USED}, "object-detection": {"yolo": NEW}}},
            id="new-subfield",
        ),
        pytest.param(
            {"computer-vision": {"object-detection": {"detr": USED}}},
            {"computer-vision": {"object-detection": {"detr": USED, "yolo": NEW}}},
            id="new-algorithm",
        ),
        pytest.param(
            {"audio": {}},
            {"audio": {}, "computer-vision": {"object-detection": {"yolo": NEW}}},
            id="other-field",
        ),
    ],
)
def test_usage_record_is_added_only_where_missing(shelf_home, before, after):
    store = usage.get_shelve()
    store.update(before)
    for _ in range(2):
        assert usage.get_usage_from_shelve(algorithm=algorithm()) is None
        assert dict(store) == after


def write_corrupt_directory(path):
    with open(path + ".dir", "w") as directory:
        directory.write("this is no shelf\n")
    open(path + ".dat", "wb").close()


def write_corrupt_entry(path):
    with dbm.dumb.open(path, "c") as raw:
        raw[b"computer-vision"] = b"not a pickle"


@pytest.mark.parametrize("damage", [write_corrupt_directory, write_corrupt_entry])
def test_a_damaged_shelf_never_fails_the_caller(shelf_home, damage):
    damage(data_config.algorithms_usage_shelve_path)
    assert usage.get_usage_from_shelve(algorithm()) is None


def test_a_faulty_algorithm_object_is_still_reported(shelf_home):
    with pytest.raises(AttributeError):
        usage.get_usage_from_shelve(types.SimpleNamespace(field_name="computer-vision"))


def test_counters_survive_a_process_restart(tmp_path):
    os.makedirs(os.path.join(tmp_path, data_config.SYSTEM_FOLDER_NAME))
    count = (
        "import types\n"
        "from zimra.__internal.data.algorithm import usage\n"
        "a = types.SimpleNamespace(field_name='cv', subfield_name='od', name='yolo')\n"
        "usage.get_usage_from_shelve(a)\n"
        "record = usage.get_shelve()['cv']['od']['yolo']\n"
        "print(record['inference_count'])\n"
        "record['inference_count'] += 3\n"
        "record['inference_time'] += 0.5\n"
    )
    runs = [run_python(count, ZIMRA_HOME=str(tmp_path)).stdout.strip() for _ in range(3)]
    assert runs == ["0", "3", "6"]
