import asyncio
import io
import os
import sys
import types
import zipfile

import pytest

from fakes.accounts import log_in
from fakes.platform import FakePlatform
from zimra.__internal.connectors import config, exceptions
from zimra.__internal.controllers.algorithm import setup as algorithm_setup
from zimra.__internal.data import config as data_config
from zimra.__internal.data.persistance import algorithms as algorithms_persistance
from zimra.__internal.utils import system

pytestmark = pytest.mark.usefixtures("default_loop")

IMAGE = b"image archive bytes" * 50


def zipped(files):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for name, content in files.items():
            archive.writestr(name, content)
    return buffer.getvalue()


@pytest.fixture
def platform(home, monkeypatch):
    with FakePlatform() as running:
        monkeypatch.setitem(config.__dict__, "API_BASE_URL", running.url)
        log_in(running.token)
        yield running


@pytest.fixture
def engine(monkeypatch):
    """Container mode, with an image module that records the archives it loads."""
    monkeypatch.setattr(system, "using_raw_code", False)
    loaded = []

    async def load(image_path):
        with open(image_path, "rb") as archive:
            loaded.append((image_path, archive.read()))

    module = types.ModuleType("zimra.__internal.utils.docker.image")
    module.load = load
    monkeypatch.setitem(sys.modules, module.__name__, module)
    return loaded


@pytest.fixture
def raw_code(monkeypatch):
    monkeypatch.setattr(system, "using_raw_code", True)


def algorithm_folder(name, subfield="object-detection"):
    return os.path.join(data_config.get_system_folder_path(), "computer-vision", subfield,
                        "algorithms", name)


def install(**args):
    namespace = types.SimpleNamespace(**{"algorithm_name": None, "version": None, "weights": None,
                                         **args})
    asyncio.get_event_loop().run_until_complete(algorithm_setup.install(namespace))


def test_an_image_is_downloaded_loaded_into_the_engine_and_recorded(platform, engine):
    platform.add_algorithm("yolo", label_format="yolo_darknet", image=IMAGE)

    install(algorithm_name="yolo", version="2")

    [(image_path, content)] = engine
    assert content == IMAGE
    assert not os.path.exists(image_path)  # the downloaded archive is not kept
    record = algorithms_persistance.get("yolo")
    assert (record.field_name, record.subfield_name, record.label_format) == \
        ("computer-vision", "object-detection", "yolo_darknet")
    [request] = platform.requests_to("POST", "/algorithms/yolo/installation/")
    assert request.json() == {"version": "2", "weights": None}
    assert request.header("Authorization") == f"Token {platform.token}"


def test_raw_code_mode_unpacks_the_code_archive_and_the_weights_asked_for(platform, raw_code):
    platform.add_algorithm("ocr-net", subfield="ocr", label_format="paddleocr",
                           code=zipped({"train.py": "print('training')\n", "lib/model.py": "x = 1\n"}),
                           weights={"best": b"best weights", "last": b"last weights"})

    install(algorithm_name="ocr-net", weights=["best"])

    folder = algorithm_folder("ocr-net", "ocr")
    with open(os.path.join(folder, data_config.algorithm_code_folder_name, "lib", "model.py")) as f:
        assert f.read() == "x = 1\n"
    with open(os.path.join(folder, "weights", "best"), "rb") as f:
        assert f.read() == b"best weights"
    assert not os.path.exists(os.path.join(folder, "weights", "last"))
    assert algorithms_persistance.get("ocr-net").label_format == "paddleocr"


def test_reinstalling_replaces_the_code_folder(platform, raw_code):
    platform.add_algorithm("net", code=zipped({"old.py": ""}))
    install(algorithm_name="net")
    platform.add_algorithm("net", code=zipped({"new.py": ""}))
    install(algorithm_name="net")
    assert os.listdir(os.path.join(algorithm_folder("net"), data_config.algorithm_code_folder_name)) == ["new.py"]


@pytest.mark.parametrize("offer, args, failure", [
    ({}, {"algorithm_name": "missing"}, exceptions.NotFound),
    ({"name": "yolo", "image": IMAGE}, {"algorithm_name": "yolo", "weights": ["coco"]}, exceptions.NotFound),
    ({"name": "codeonly", "code": zipped({"a.py": ""})}, {"algorithm_name": "codeonly"}, ValueError),
    ({"name": "evil", "image": IMAGE, "field_path_name": ".."}, {"algorithm_name": "evil"}, ValueError),
    ({"name": "evil2", "image": IMAGE, "weights": {"../../escape": b"x"}},
     {"algorithm_name": "evil2", "weights": ["../../escape"]}, ValueError),
    ({}, {"algorithm_name": "../outside"}, ValueError),
])
def test_a_failed_installation_raises_its_reason_and_records_nothing(platform, engine, offer, args,
                                                                      failure):
    if offer:
        platform.add_algorithm(**offer)
    with pytest.raises(failure):
        install(**args)
    assert algorithms_persistance.get(args["algorithm_name"]) is None
    assert not os.path.exists(os.path.join(data_config.get_system_folder_path(), "escape"))


@pytest.mark.parametrize("field, value", [
    ("algorithm_name", "../../../../ESCAPED"), ("algorithm_name", ".."), ("algorithm_name", "a/b"),
    ("version", "../../ESCAPED"), ("version", ".."), ("version", "."), ("version", "v1/../.."),
    ("version", "v\0"), ("version", "/abs"), ("version", 3),
])
def test_path_like_names_from_the_caller_are_refused_before_the_platform_is_asked(platform, engine,
                                                                                  home, field, value):
    platform.add_algorithm("yolo", image=IMAGE)
    args = {"algorithm_name": "yolo", "version": "2", field: value}
    with pytest.raises(ValueError, match="is not a folder name"):
        install(**args)
    assert platform.requests == []
    assert algorithms_persistance.get("yolo") is None


def test_install_without_a_name_asks_for_one_before_reaching_the_platform(platform):
    with pytest.raises(ValueError, match="Usage: zimra install"):
        install()
    assert platform.requests == []


def test_without_the_container_engine_control_the_installer_says_so(platform, engine, monkeypatch):
    monkeypatch.setitem(sys.modules, "zimra.__internal.utils.docker.image", None)
    platform.add_algorithm("yolo", image=IMAGE)
    with pytest.raises(RuntimeError, match="no container engine control"):
        install(algorithm_name="yolo")


@pytest.mark.parametrize("weights, tags", [
    (None, []), ([None], []), ([""], []), ([[]], []), (["best"], ["best"]), ([["best", "last"]], ["best", "last"]),
])
def test_sessions_weights_are_asked_for_by_tag(weights, tags):
    assert algorithm_setup.weights_tags(weights) == tags


def test_sessions_poll_the_flag_and_find_the_failure_in_error(platform, engine):
    sent = []

    async def send_error(text, channel_name):
        sent.append((text, channel_name))

    async def progress(content, channel_name):
        pass

    remote = {"send_status": None, "send_download_progress": progress, "send_error": send_error,
              "channel_name": "channel-7"}
    loop = asyncio.get_event_loop()
    installer = algorithm_setup.AlgorithmInstaller(
        {"algorithm_name": "unknown", "version": "1", "weights": [None]}, remote=remote, retry=True)

    async def session():
        await installer.install()
        assert installer.installing
        while installer.installing:
            await asyncio.sleep(0.01)

    loop.run_until_complete(session())
    # The session that waits reports it; the installer sends nothing itself.
    assert sent == []
    assert isinstance(installer.error, exceptions.NotFound)


def test_the_platform_s_answer_and_the_unpacking_are_awaited_while_the_loop_goes_on(platform, raw_code,
                                                                                   default_loop, monkeypatch):
    from fakes.loop_probe import LoopProbe
    from zimra.__internal.connectors import algorithms as algorithms_connector
    from zimra.__internal.utils.io import operations as io_operations

    probe = LoopProbe(default_loop)
    for module, name in ((algorithms_connector, "get_installation"), (io_operations, "remove_folder_if_it_exists"),
                         (io_operations, "unzip_file")):
        def probed(*args, name=name, real=getattr(module, name), **kwargs):
            probe.note(name)
            return real(*args, **kwargs)

        monkeypatch.setattr(module, name, probed)
    platform.add_algorithm("ocr-net", subfield="ocr", code=zipped({"train.py": ""}),
                           weights={"best": zipped({"model.bin": "1"})})
    installer = algorithm_setup.AlgorithmInstaller({"algorithm_name": "ocr-net", "weights": [["best"]]},
                                                   zip_weights=True)

    async def installed():
        await installer.install()
        await installer.task

    default_loop.run_until_complete(installed())

    assert installer.error is None
    assert probe.names == ["get_installation"] + ["remove_folder_if_it_exists", "unzip_file"] * 2
    assert probe.held == []


def test_a_cancelled_installation_ends_after_the_unpacking_under_way_and_cleans_up(platform, raw_code,
                                                                                  default_loop, monkeypatch):
    import threading

    from zimra.__internal.utils.io import operations as io_operations

    unpacking, release, events = threading.Event(), threading.Event(), []
    real = io_operations.unzip_file

    def unzip(archive, destination):
        unpacking.set()
        release.wait(timeout=10)
        real(archive, destination)
        events.append("unpacked")

    monkeypatch.setattr(io_operations, "unzip_file", unzip)
    platform.add_algorithm("net", code=zipped({"a.py": ""}))
    installer = algorithm_setup.AlgorithmInstaller({"algorithm_name": "net"})

    async def scenario():
        await installer.install()
        while not unpacking.is_set():
            await asyncio.sleep(0.001)
        await installer.cancel()
        for _ in range(10):
            await asyncio.sleep(0)
        events.append(("ended while unpacking", installer.task.done()))
        release.set()
        await asyncio.wait([installer.task])

    default_loop.run_until_complete(scenario())

    assert events == [("ended while unpacking", False), "unpacked"]
    assert installer.task.cancelled() and not installer.installing
    assert os.listdir(data_config.tmp_folder_path) == []  # the archive went after the unpacking
    assert algorithms_persistance.get("net") is None


def test_a_cancelled_installation_leaves_its_hung_platform_request_behind_when_the_loop_closes(platform, raw_code,
                                                                                             monkeypatch):
    """The loop's closing (what `asyncio.run` does at the end) does not wait
    for a platform request that a cancelled installation left running."""
    import threading

    from zimra.__internal.connectors import algorithms as algorithms_connector

    asking, release, ended = threading.Event(), threading.Event(), threading.Event()

    def hung(*args, **kwargs):
        asking.set()
        release.wait(timeout=20)
        ended.set()
        return {}

    monkeypatch.setattr(algorithms_connector, "get_installation", hung)

    async def scenario():
        installer = algorithm_setup.AlgorithmInstaller({"algorithm_name": "net"})
        await installer.install()
        while not asking.is_set():
            await asyncio.sleep(0.001)
        await installer.cancel()
        await asyncio.wait([installer.task])
        return installer

    loop = asyncio.new_event_loop()
    try:
        installer = loop.run_until_complete(scenario())
        loop.run_until_complete(loop.shutdown_default_executor())
    finally:
        loop.close()
        closed_before_the_request_ended = not ended.is_set()
        release.set()

    assert installer.task.cancelled() and not installer.installing
    assert closed_before_the_request_ended
