import os

import pytest

from zimra.__internal.data import config


@pytest.fixture
def root(tmp_path, monkeypatch):
    monkeypatch.setenv("ZIMRA_HOME", str(tmp_path))
    return str(tmp_path)


def test_folders_are_computed_from_the_root_of_the_moment(root, tmp_path, monkeypatch):
    system = os.path.join(root, config.SYSTEM_FOLDER_NAME)
    assert config.system_folder_path == config.get_system_folder_path() == system
    for name in ("tmp_folder_path", "inputs_folder_path", "outputs_folder_path",
                 "installation_folder", "algorithms_usage_shelve_path"):
        assert os.path.dirname(getattr(config, name)) == system
    monkeypatch.setenv("ZIMRA_HOME", str(tmp_path / "other"))
    assert config.system_folder_path == os.path.join(str(tmp_path / "other"), ".zimra")


def test_without_a_root_setting_the_home_folder_is_used(monkeypatch, tmp_path):
    monkeypatch.delenv("ZIMRA_HOME", raising=False)
    monkeypatch.setenv("HOME", str(tmp_path))
    assert config.get_system_folder_path() == os.path.join(str(tmp_path), ".zimra")


def test_a_relative_root_still_gives_absolute_paths(monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("ZIMRA_HOME", "relative")
    assert config.system_folder_path == os.path.join(str(tmp_path), "relative", ".zimra")


def test_system_folder_exists_follows_the_disk(root):
    assert config.system_folder_exists() is False
    os.makedirs(config.system_folder_path)
    assert config.system_folder_exists() is True


def test_the_database_and_the_system_folder_are_apart(root):
    database = config.get_database_path()
    for folder in (config.system_folder_path, config.installation_folder):
        assert os.path.commonpath([database, folder]) != folder


def test_folder_names_and_unknown_settings():
    assert config.dataset_format_path_name not in ("yolov8", "yolo_darknet", "paddleocr")
    assert config.algorithm_code_folder_name
    with pytest.raises(AttributeError):
        config.no_such_setting


@pytest.mark.parametrize("value", ["", ".", "..", "../../etc", "a/b", "/abs", "a\\b", "a\0b", "\0",
                                   "../../../../../ESCAPED-dataset", "..\\..", 7, None, b"cats"])
def test_a_name_that_is_not_one_folder_is_refused_with_what_it_was_meant_to_be(value):
    with pytest.raises(ValueError, match=r"^the dataset name .* is not a folder name$") as raised:
        config.folder_name(value, "dataset name")
    assert repr(value) in str(raised.value)


@pytest.mark.parametrize("value", ["cats", "computer-vision", "v1.2", "...", "..a", "a..", " ", "chats-été"])
def test_a_single_folder_name_passes_as_it_is(value):
    assert config.folder_name(value, "dataset name") is value
