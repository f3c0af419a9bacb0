import json
import os
import sys
import uuid

import pytest

from fakes.system_programs import FakeProgram, RecordingOs, put_first_on_path
from zimra.__internal.utils import system

PROBED = {
    "is_inside_google_colab": "COLAB_GPU",
    "is_inside_gcloud_vm": "GCLOUD_VM_NAME",
    "is_inside_container": "ZIMRA_ALGORITHM_CONTAINER",
}


@pytest.fixture
def clean_environment(monkeypatch):
    for name in [*PROBED.values(), "GCLOUD_VM_ZONE"]:
        monkeypatch.delenv(name, raising=False)
    return monkeypatch


@pytest.mark.parametrize(
    "present, expected",
    [
        ({}, {}),
        ({"COLAB_GPU": ""}, {"is_inside_google_colab": True}),
        ({"COLAB_GPU": "0"}, {"is_inside_google_colab": True}),
        ({"GCLOUD_VM_NAME": "trainer-1"}, {"is_inside_gcloud_vm": True}),
        ({"GCLOUD_VM_ZONE": "europe-west4-a"}, {}),
        ({"ZIMRA_ALGORITHM_CONTAINER": ""}, {"is_inside_container": True}),
        (
            {"COLAB_GPU": "1", "GCLOUD_VM_NAME": "x", "ZIMRA_ALGORITHM_CONTAINER": "yes"},
            {name: True for name in PROBED},
        ),
    ],
)
def test_environment_probes_look_at_presence_only(clean_environment, present, expected):
    for name, value in present.items():
        clean_environment.setenv(name, value)
    answers = {probe: getattr(system, probe)() for probe in PROBED}
    assert answers == {probe: expected.get(probe, False) for probe in PROBED}


@pytest.mark.parametrize(
    "name, zone, line",
    [
        ("trainer-1", "us-central1-a", "gcloud --quiet compute instances delete trainer-1 --zone=us-central1-a"),
        ("my vm", "zone;touch pwned", "gcloud --quiet compute instances delete 'my vm' --zone='zone;touch pwned'"),
    ],
)
def test_delete_gcloud_vm_command_line(clean_environment, name, zone, line):
    recorder = RecordingOs(status=1)
    clean_environment.setattr(system, "os", recorder)
    clean_environment.setenv("GCLOUD_VM_NAME", name)
    clean_environment.setenv("GCLOUD_VM_ZONE", zone)
    assert system.delete_gcloud_vm() is None
    assert recorder.lines == [line]


def test_delete_gcloud_vm_hands_gcloud_each_value_as_one_word(clean_environment, tmp_path):
    gcloud = FakeProgram(tmp_path / "bin", "gcloud", status=1)
    put_first_on_path(clean_environment, tmp_path / "bin")
    clean_environment.chdir(tmp_path)
    clean_environment.setenv("GCLOUD_VM_NAME", "vm $(touch pwned)")
    clean_environment.setenv("GCLOUD_VM_ZONE", "zone`touch pwned`; touch pwned")
    system.delete_gcloud_vm()
    assert gcloud.calls == [
        ["--quiet", "compute", "instances", "delete", "vm $(touch pwned)", "--zone=zone`touch pwned`; touch pwned"]
    ]
    assert not (tmp_path / "pwned").exists()


@pytest.mark.parametrize(
    "present, missing",
    [({"GCLOUD_VM_NAME": "vm"}, "GCLOUD_VM_ZONE"), ({"GCLOUD_VM_ZONE": "zone"}, "GCLOUD_VM_NAME"), ({}, "GCLOUD_VM_NAME")],
)
def test_delete_gcloud_vm_needs_name_and_zone(clean_environment, present, missing):
    recorder = RecordingOs()
    clean_environment.setattr(system, "os", recorder)
    for name, value in present.items():
        clean_environment.setenv(name, value)
    with pytest.raises(KeyError) as failure:
        system.delete_gcloud_vm()
    assert failure.value.args == (missing,)
    assert recorder.lines == []


def test_raw_code_switch_starts_on():
    assert system.is_using_raw_code() is True


@pytest.mark.parametrize("value", [0, None, False, "", "yes", [1]])
def test_raw_code_switch_keeps_the_value_as_stored(monkeypatch, value):
    monkeypatch.setattr(system, "using_raw_code", True)
    assert system.set_using_raw_code(value=value) is None
    assert system.is_using_raw_code() is value
    assert system.using_raw_code is value


@pytest.fixture
def interpreter_state(monkeypatch):
    """The module search path, PATH and the loaded-module table, restored
    after the test."""
    monkeypatch.setattr(sys, "path", list(sys.path))
    monkeypatch.setenv("PATH", os.environ.get("PATH", "/usr/bin"))
    before = set(sys.modules)
    yield monkeypatch
    for name in set(sys.modules) - before:
        del sys.modules[name]


def code_folder(parent, name, value):
    """An algorithm code folder with a module, a package with a sub-module and
    a json.py, as algorithm folders happen to have."""
    folder = parent / f"code-{value}"
    (folder / f"{name}_package").mkdir(parents=True)
    (folder / f"{name}.py").write_text(f"VALUE = {value}\n\nclass Model:\n    value = VALUE\n")
    (folder / f"{name}_package" / "__init__.py").write_text("")
    (folder / f"{name}_package" / "layers.py").write_text("def build():\n    return 'layers'\n")
    (folder / "json.py").write_text("raise RuntimeError('the real json must stay')\n")
    return str(folder)


def test_code_folder_round_trip(interpreter_state, tmp_path):
    name = f"algorithm_{uuid.uuid4().hex[:8]}"
    first = code_folder(tmp_path, name, 1)
    sys.path[:] = ["/first", "/second"]
    path_before = os.environ["PATH"]

    system.load_code_path(first)
    assert sys.path == ["/first", first, "/second"]
    assert os.environ["PATH"] == f"{path_before}{os.pathsep}{first}"

    model = system.import_class(name, "Model")
    assert model.value == 1
    assert system.import_class(f"{name}_package.layers", class_name="build")() == "layers"
    module = sys.modules[name]

    system.unload_code_path(first)
    assert sys.path == ["/first", "/second"]
    assert os.environ["PATH"] == f"{path_before}{os.pathsep}{first}"
    for loaded in (name, f"{name}_package", f"{name}_package.layers"):
        assert loaded not in sys.modules
    # Code that still holds the module object finds it emptied.
    assert dir(module) == []
    assert not hasattr(module, "__file__")
    # The standard library's json is not the folder's json.py.
    assert json.dumps({"kept": True}) == '{"kept": true}'
    assert sys.modules["json"] is json and hasattr(json, "loads")

    second = code_folder(tmp_path, name, 2)
    system.load_code_path(second)
    assert system.import_class(name, "Model").value == 2


def test_unload_leaves_modules_of_the_same_name_from_elsewhere(interpreter_state, tmp_path):
    name = f"algorithm_{uuid.uuid4().hex[:8]}"
    elsewhere = code_folder(tmp_path / "elsewhere", name, 7)
    sys.path.insert(0, elsewhere)
    other = system.import_class(name, "Model")
    sys.path.remove(elsewhere)

    folder = code_folder(tmp_path, name, 1)
    system.load_code_path(folder)
    system.unload_code_path(folder)
    assert sys.modules[name].Model is other


def test_loading_twice_needs_two_unloads(interpreter_state, tmp_path):
    folder = str(tmp_path)
    sys.path[:] = ["/first"]
    path_before = os.environ["PATH"]
    system.load_code_path(folder)
    system.load_code_path(folder)
    assert sys.path == ["/first", folder, folder]
    assert os.environ["PATH"] == os.pathsep.join([path_before, folder, folder])

    system.unload_code_path(folder)
    assert sys.path == ["/first", folder]
    assert os.environ["PATH"] == os.pathsep.join([path_before, folder, folder])


@pytest.mark.parametrize("search_path", [[], ["/only"]])
def test_load_into_short_search_paths(interpreter_state, tmp_path, search_path):
    sys.path[:] = search_path
    system.load_code_path(str(tmp_path))
    assert sys.path == [*search_path[:1], str(tmp_path)]


def test_unload_of_an_empty_folder_only_touches_the_search_path(interpreter_state, tmp_path):
    sys.path[:] = ["/first"]
    modules = dict(sys.modules)
    system.unload_code_path(str(tmp_path))
    assert sys.path == ["/first"]
    sys.path[:] = ["/first", str(tmp_path), "/x", str(tmp_path)]
    system.unload_code_path(str(tmp_path))
    assert sys.path == ["/first", "/x", str(tmp_path)]
    assert dict(sys.modules) == modules


@pytest.mark.parametrize(
    "code_path, error",
    [("/some/folder", KeyError), (42, TypeError)],
    ids=["PATH unset", "not text"],
)
def test_load_code_path_fails_after_the_search_path_changed(interpreter_state, code_path, error):
    if error is KeyError:
        interpreter_state.delenv("PATH")
    sys.path[:] = ["/first"]
    with pytest.raises(error):
        system.load_code_path(code_path)
    assert sys.path == ["/first", code_path]


@pytest.mark.parametrize(
    "module, class_name, error",
    [
        ("zimra_no_such_module", "Model", ModuleNotFoundError),
        ("json", "NoSuchThing", AttributeError),
        ("json", 3, TypeError),
    ],
)
def test_import_class_failures(module, class_name, error):
    with pytest.raises(error):
        system.import_class(module, class_name)


def test_import_class_returns_any_attribute():
    assert system.import_class("json", "dumps") is json.dumps
    assert system.import_class("os.path", "join") is os.path.join
