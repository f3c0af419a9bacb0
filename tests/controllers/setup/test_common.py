import os
import sys
import types

import pytest

from fakes import databases
from zimra.__internal.connectors import config as connectors_config
from zimra.__internal.controllers.setup import common
from zimra.__internal.controllers.setup import linux, macos, windows
from zimra.__internal.data import config as data_config
from zimra.__internal.data import environment
from zimra.__internal.data.persistance import accounts
from zimra.__internal.data.persistance import api
from zimra.__internal.data.persistance import config as persistance_config
from zimra.__internal.data.persistance import models
from zimra.__internal.utils import system
from zimra.__internal.utils.io import exceptions as io_exceptions

OBJECT_DETECTION = (
    "scipy==1.4.1 torch==1.11.0 torchvision==0.12.0 seaborn==0.11.0 pandas==1.3.4 tensorflow==2.10.0 "
    "tensorflowjs==4.0.0 tensorflow-decision-forests==1.0.1 numpy==1.21.6 --force-reinstall "
    "--use-deprecated=legacy-resolver"
)
OCR = (
    "shapely==2.0.1 scikit-image==0.19.3 imgaug==0.4.0 pyclipper==1.3.0.post4 lmdb==1.4.0 tqdm==4.64.1 "
    "visualdl==2.5.0 rapidfuzz==2.13.7 opencv-python==4.6.0.66 opencv-contrib-python==4.6.0.66 "
    "Cython==0.29.33 lxml==4.9.2 premailer==3.10.0 openpyxl==3.1.1 attrdict==2.0.1 Polygon3==3.0.9.1 "
    "lanms-neo==1.0.2 PyMuPDF==1.20.2 keras-ocr==0.8.9 transformers==4.22.1 sentencepiece==0.1.97 "
    "pytesseract==0.3.10 paddlepaddle-gpu==2.4.1.post117 -f "
    "https://www.paddlepaddle.org.cn/whl/linux/mkl/avx/stable.html"
    " numpy==1.24.2 protobuf==3.20 --force-reinstall --use-deprecated=legacy-resolver"
)


class Machine:
    """A temporary computer: its root folder, and a log of the programs that setup started."""

    def __init__(self, root, log):
        self.root = root
        self.log = log
        self.steps = []

    @property
    def system_folder(self):
        return self.root / ".zimra"

    def commands(self):
        return self.log.read_text().splitlines() if self.log.exists() else []


@pytest.fixture
def machine(tmp_path, monkeypatch):
    """Setup runs here without touching the real computer.

    The interpreter that pip runs under and the folder-hiding programs are
    fakes first on PATH that only write their command line to a log; the
    operating-system steps record that they ran.
    """
    root = tmp_path / "home"
    root.mkdir()
    monkeypatch.setenv("ZIMRA_HOME", str(root))
    monkeypatch.setenv("HOME", str(root))
    programs = tmp_path / "bin"
    programs.mkdir()
    log = tmp_path / "commands.log"
    for name in ("python", "attrib", "chflags"):
        program = programs / name
        program.write_text(f'#!/bin/sh\necho "$(basename "$0") $*" >> "{log}"\n')
        program.chmod(0o755)
    monkeypatch.setenv("PATH", f"{programs}{os.pathsep}{os.environ['PATH']}")
    monkeypatch.setattr(sys, "executable", str(programs / "python"))
    monkeypatch.setattr(system, "using_raw_code", system.is_using_raw_code())

    result = Machine(root, log)
    result.programs = programs
    for name, module in (("Linux", linux), ("Windows", windows), ("Darwin", macos)):
        monkeypatch.setattr(module, "run_setup", lambda name=name: result.steps.append(name))
    yield result
    persistance_config.session.remove()


def arguments(version="v1.0", subfield="object-detection"):
    return types.SimpleNamespace(version=version, subfield=subfield)


def run_on(monkeypatch, os_name, raw_code, args):
    monkeypatch.setattr(system, "get_os_name", lambda: os_name)
    system.set_using_raw_code(raw_code)
    common.run(args)


@pytest.mark.parametrize("name, api_url, ws_url", [
    ("development", "https://dev.api.zimra.ai/v2.1", "wss://dev.api.zimra.ai/v2.1/ws"),
    ("production", "https://api.zimra.ai/v2.1", "wss://api.zimra.ai/v2.1/ws"),
    ("Development", "https://api.zimra.ai/v2.1", "wss://api.zimra.ai/v2.1/ws"),
    ("", "https://api.zimra.ai/v2.1", "wss://api.zimra.ai/v2.1/ws"),
    ("staging", "https://api.zimra.ai/v2.1", "wss://api.zimra.ai/v2.1/ws"),
])
def test_setup_lays_out_the_computer_and_stores_the_api_settings(machine, monkeypatch, capsys, name,
                                                                 api_url, ws_url):
    monkeypatch.setattr(environment, "NAME", name)
    (machine.system_folder / "installation" / "old").mkdir(parents=True)

    assert run_on(monkeypatch, "Linux", True, arguments("v2.1", "object-detection")) is None

    for folder in ("", "tmp", "inputs", "outputs"):
        assert (machine.system_folder / folder).is_dir()
    assert not (machine.system_folder / "installation").exists()
    settings = api.get()
    assert (settings.get_version(), settings.api_base_url, settings.ws_api_base_url) == ("v2.1", api_url,
                                                                                         ws_url)
    assert (connectors_config.VERSION, connectors_config.API_BASE_URL,
            connectors_config.WS_API_BASE_URL) == ("v2.1", api_url, ws_url)
    assert machine.commands() == ["python -m pip install " + OBJECT_DETECTION]
    # Raw-code mode ends with "done" and no operating-system step; the blank
    # lines frame pip's output.
    assert machine.steps == []
    out = capsys.readouterr().out
    assert out.startswith("\n\n") and out.count("\n") == 3 and out.endswith(" done\n")


@pytest.mark.parametrize("subfield, commands", [
    ("object-detection", ["python -m pip install " + OBJECT_DETECTION]),
    ("ocr", ["python -m pip install " + OCR]),
    ("Object-Detection", []),
    ("nlp", []),
    (None, []),
])
def test_pip_installs_the_pinned_packages_of_the_subfield_only(machine, monkeypatch, subfield, commands):
    run_on(monkeypatch, "Linux", True, arguments("v1.0", subfield))

    assert machine.commands() == commands
    assert api.get().get_version() == "v1.0"
    assert data_config.system_folder_exists()


@pytest.mark.parametrize("os_name, raw_code, steps, hidden", [
    ("Linux", False, ["Linux"], []),
    ("Windows", False, ["Windows"], ["attrib +H {}"]),
    ("Darwin", False, ["Darwin"], ["chflags hidden {}"]),
    ("FreeBSD", False, [], []),
    ("Linux", True, [], []),
    ("Darwin", True, [], ["chflags hidden {}"]),
])
def test_setup_hides_the_system_folder_and_ends_with_the_systems_own_step(machine, monkeypatch, capsys,
                                                                          os_name, raw_code, steps, hidden):
    run_on(monkeypatch, os_name, raw_code, arguments("v1.0", "nlp"))

    assert machine.steps == steps
    assert machine.commands() == [line.format(machine.system_folder) for line in hidden]
    out = capsys.readouterr().out
    assert out.endswith(" done\n") if raw_code else out == ""


def test_the_answers_are_taken_before_the_disk_changes_and_steps_run_in_order(machine, monkeypatch):
    calls = []

    class Recorder:
        def __init__(self, real, answers=None):
            self.real, self.answers = real, answers or {}

        def __getattr__(self, name):
            def call(*args):
                calls.append((name,) + args)
                if name in self.answers:
                    return self.answers[name]
                return getattr(self.real, name)(*args)
            return call

    monkeypatch.setattr(common, "system", Recorder(system, {"is_using_raw_code": False,
                                                            "get_os_name": "Darwin",
                                                            "pip_install": None,
                                                            "hide_folder": None}))
    for name in ("io_operations", "persistance_config", "api_settings", "log"):
        monkeypatch.setattr(common, name, Recorder(getattr(common, name)))
    monkeypatch.setattr(common, "macos_setup", Recorder(None, {"run_setup": None}))

    class Version(str):
        """A version that is not a plain text, to see that it is stored as given."""

    version = Version("v7")

    common.run(arguments(version, "ocr"))

    paths = [str(machine.system_folder / folder) for folder in ("", "tmp", "inputs", "outputs")]
    assert calls == [
        ("is_using_raw_code",),
        ("get_os_name",),
        ("remove_folder_if_it_exists", str(machine.system_folder / "installation")),
        ("create_folders_if_they_dont_exist", paths),
        ("hide_folder", paths[0]),
        ("set_aside_if_damaged",),
        ("create_tables",),
        ("save", version, "https://api.zimra.ai/v7", "wss://api.zimra.ai/v7/ws"),
        ("pip_install", OCR),
        ("run_setup",),
    ]
    [saved] = [call[1] for call in calls if call[0] == "save"]
    assert saved is version


def test_running_setup_again_keeps_algorithms_datasets_and_accounts(machine, monkeypatch):
    run_on(monkeypatch, "Linux", True, arguments("v1.0", "object-detection"))
    subfield = machine.system_folder / "computer-vision" / "object-detection"
    weights = subfield / "algorithms" / "yolo" / "weights.bin"
    manifest = subfield / "datasets" / "D" / "formats" / "zimra" / "manifest.json"
    for path in (weights, manifest):
        path.parent.mkdir(parents=True)
        path.write_text("kept")
    accounts.save("ada", "t1")
    persistance_config.session.add(models.Algorithm(name="yolo", field_name="computer-vision",
                                                    subfield_name="object-detection", label_format="yolov8"))
    persistance_config.session.commit()
    (machine.system_folder / "installation" / "old.whl").parent.mkdir()
    (machine.system_folder / "installation" / "old.whl").write_text("stale")

    run_on(monkeypatch, "Linux", True, arguments("v1.1", "object-detection"))

    assert weights.read_text() == manifest.read_text() == "kept"
    assert accounts.get().token == "t1"
    algorithm = persistance_config.session.query(models.Algorithm).one()
    assert (algorithm.name, algorithm.label_format) == ("yolo", "yolov8")
    assert not (machine.system_folder / "installation").exists()
    settings = api.get()
    assert (settings.get_version(), settings.api_base_url) == ("v1.1", "https://api.zimra.ai/v1.1")
    assert machine.commands() == ["python -m pip install " + OBJECT_DETECTION] * 2


def test_a_failing_removal_stops_setup_before_anything_is_created_or_stored(machine, monkeypatch):
    machine.system_folder.mkdir()
    installation = machine.system_folder / "installation"
    installation.write_text("a file where the installation folder should be")

    with pytest.raises(io_exceptions.FolderRemovalError) as failure:
        run_on(monkeypatch, "Linux", False, arguments())

    assert str(failure.value) == "couldn't remove " + str(installation)
    assert sorted(p.name for p in machine.system_folder.iterdir()) == ["installation"]
    assert not os.path.exists(data_config.get_database_path())
    assert (machine.commands(), machine.steps) == ([], [])


def test_a_folder_that_cannot_be_created_stops_setup(machine, monkeypatch):
    blocked_root = machine.root / "not-a-folder"
    blocked_root.write_text("")
    monkeypatch.setenv("ZIMRA_HOME", str(blocked_root))

    with pytest.raises(io_exceptions.FolderCreationError) as failure:
        run_on(monkeypatch, "Linux", False, arguments())

    assert str(failure.value) == "couldn't create " + str(blocked_root / ".zimra")
    assert (machine.commands(), machine.steps) == ([], [])


REFUSED = "not an API version: {!r} (an API version is v and a number, such as v1 or v2.1)"


@pytest.mark.parametrize("version", ["banana", "v1/../../evil?x=", "v1?x=", "1.0", "2", "v", "v1.", "v.1",
                                     "v1.2.3", "V1", "v1\n", " v1", "v1 ", "v1/", "v\u0661", "v1\udcff", 7, None])
def test_a_version_that_is_not_v_and_a_number_is_refused_before_anything_changes(machine, monkeypatch,
                                                                                 version):
    run_on(monkeypatch, "Linux", True, arguments("v1", "nlp"))
    (machine.system_folder / "installation").mkdir()

    with pytest.raises(ValueError) as refused:
        run_on(monkeypatch, "Linux", True, arguments(version, "object-detection"))

    assert str(refused.value) == REFUSED.format(str(version))
    assert "\n" not in str(refused.value)
    assert (machine.system_folder / "installation").is_dir()
    assert (api.get().get_version(), connectors_config.API_BASE_URL) == ("v1", "https://api.zimra.ai/v1")
    assert machine.commands() == []


@pytest.mark.parametrize("version", ["v1", "v2.1", "v10.04"])
def test_versions_of_v_and_a_number_are_taken(machine, monkeypatch, version):
    run_on(monkeypatch, "Linux", True, arguments(version, "nlp"))
    assert connectors_config.API_BASE_URL == "https://api.zimra.ai/" + version


@pytest.mark.parametrize("subfield", ["object-detection", "ocr"])
def test_a_failed_pip_install_ends_setup_with_pips_status_instead_of_done(machine, monkeypatch, capsys,
                                                                         subfield):
    python = machine.programs / "python"
    python.write_text(python.read_text() + "exit 3\n")

    with pytest.raises(RuntimeError) as failed:
        run_on(monkeypatch, "Linux", False, arguments("v1", subfield))

    assert str(failed.value) == (f"pip could not install the packages of the {subfield} subfield "
                                 f"(exit status 3): the setup is not complete, run it again")
    assert len(machine.commands()) == 1 and machine.steps == []
    assert "done" not in capsys.readouterr().out


@pytest.mark.parametrize("kind", databases.KINDS)
def test_setup_keeps_a_damaged_database_aside_and_starts_a_new_one(machine, monkeypatch, capsys, kind):
    path = data_config.get_database_path()
    content = databases.damage(path, kind)

    run_on(monkeypatch, "Linux", True, arguments("v2", "nlp"))

    [aside] = [name for name in os.listdir(os.path.dirname(path)) if name != "zimra.db"]
    aside = os.path.join(os.path.dirname(path), aside)
    with open(aside, "rb") as file:
        assert file.read() == content
    assert api.get().get_version() == "v2" and accounts.at_least_one_exists() is False
    out = capsys.readouterr().out
    assert f"the local database was damaged: it is kept as {aside}, and a new one is started\n" in out
    assert out.endswith(" done\n")


@pytest.mark.parametrize("module", [linux, windows, macos])
def test_every_systems_step_only_reports_completion(module, monkeypatch, capsys, tmp_path):
    monkeypatch.setenv("ZIMRA_HOME", str(tmp_path))
    monkeypatch.setenv("HOME", str(tmp_path))

    assert module.run_setup() is None

    assert capsys.readouterr().out.endswith(" done\n")
    assert list(tmp_path.iterdir()) == []
