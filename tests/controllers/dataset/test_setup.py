import os
import shutil
import textwrap

import pytest
import yaml

from fakes.datasets import read
from fakes.processes import run_python


def test_the_installed_word_list_lies_beside_the_module(setup_module):
    folder = os.path.dirname(os.path.abspath(setup_module.__file__))
    assert setup_module.file_path == os.path.join(folder, "en_ocr_dict.txt")
    assert setup_module.script_dir == folder
    assert setup_module.file.closed
    # One printable character per line.
    assert setup_module.english_dictionary == [chr(code) for code in range(0x21, 0x7F)]


def load_beside(tmp_path, word_list):
    """Loads a copy of the module from a folder holding `word_list` (bytes, or
    None for no file) in a child interpreter; returns its printed dictionary
    or the error of the import."""
    module = __import__("zimra.__internal.controllers.dataset.setup", fromlist=["setup"])
    copy = tmp_path / os.path.basename(module.__file__)
    shutil.copyfile(module.__file__, copy)
    if word_list is not None:
        (tmp_path / "en_ocr_dict.txt").write_bytes(word_list)
    code = textwrap.dedent(f"""
        import importlib.util, sys
        name = "zimra.__internal.controllers.dataset.setup"
        spec = importlib.util.spec_from_file_location(name, {str(copy)!r})
        module = importlib.util.module_from_spec(spec)
        try:
            spec.loader.exec_module(module)
        except Exception as error:
            # Extension modules report a failed initialisation as an
            # ImportError caused by the original error.
            cause = error.__cause__
            print(type(error).__name__, type(cause).__name__, cause.filename)
        else:
            print(repr(module.english_dictionary))
    """)
    return run_python(code).stdout.strip()


@pytest.mark.parametrize("word_list, dictionary", [
    (b"x  \ny\t\n", ["x", "y"]),
    (b" \nz", ["", "z"]),                # a blank line is an empty entry
    (b"a\r\n b\r\n", ["a", " b"]),       # Windows line ends go too, leading blanks stay
    (b"", []),
])
def test_word_list_entries_lose_their_trailing_white_space(tmp_path, word_list, dictionary):
    assert load_beside(tmp_path, word_list) == repr(dictionary)


def test_the_import_fails_without_the_word_list(tmp_path):
    assert load_beside(tmp_path, None) == f"ImportError FileNotFoundError {tmp_path / 'en_ocr_dict.txt'}"


def test_flow_lists_are_written_inline_whatever_style_the_dump_asks(setup_module):
    data = {"kpt_shape": setup_module.FlowList([17, 3]), "plain": [17, 3],
            "flip_idx": setup_module.FlowList()}
    assert yaml.dump(data, default_flow_style=False) == (
        "flip_idx: []\nkpt_shape: [17, 3]\nplain:\n- 17\n- 3\n")
    assert setup_module.FlowList("ab") == ["a", "b"] and isinstance(setup_module.FlowList(), list)


FLOW_LIST_IN_A_FILE = """
import os, sys
{yaml_before}
from zimra.__internal.controllers.dataset import setup
from zimra.__internal.utils.io import operations
print("yaml" in sys.modules)
path = os.path.join({folder!r}, "data.yaml")
operations.save_data_to_yaml_file(path, {{"kpt_shape": setup.FlowList([17, 3])}})
with open(path) as file:
    print(repr(file.read()))
"""


@pytest.mark.parametrize("yaml_before", ["", "import yaml"], ids=["yaml-imported-later", "yaml-imported-first"])
def test_flow_lists_are_inline_in_any_dump_whoever_imports_yaml_and_when(tmp_path, yaml_before):
    """The module leaves PyYAML unimported; the representer still reaches
    PyYAML's default dumper before any dump of the process."""
    done = run_python(FLOW_LIST_IN_A_FILE.format(yaml_before=yaml_before, folder=str(tmp_path)))
    imported_with_the_module, text = done.stdout.splitlines()
    assert imported_with_the_module == str(bool(yaml_before))
    assert text == repr("kpt_shape: [17, 3]\n")


@pytest.mark.parametrize("seconds, text", [
    (0, ""), (0.4, ""), (59.9, "59.0 seconds"), (60, "1 minute"), (61.5, "1.0 minute, 1.0 second"),
    (75.3, "1.0 minute, 15.0 seconds"), (3600 + 3.2, "1.0 hour, 3.0 seconds"),
    (2 * 3600 + 2 * 60 + 5, "2 hours, 2 minutes, 5 seconds"),
    (86400 + 3600 + 60 + 1, "1 day, 1 hour, 1 minute, 1 second"), (2 * 604800, "2 weeks"),
])
def test_elapsed_time_text(setup_module, seconds, text):
    assert setup_module.display_time(seconds) == text
    assert setup_module.display_time(seconds, granularity=1) == text


MANIFEST = {"classes": [
    {"id": 1, "name": "123", "color": "#ff0000", "is_superclass": False},
    {"id": 2, "name": "animal", "color": "#000000", "is_superclass": True},
    {"id": 3, "name": "yes", "color": "blue", "is_superclass": 0},
    {"id": 4, "name": "chat noir é", "color": "null", "is_superclass": False},
]}


def test_darknet_configuration_text(setup_module, tmp_path):
    (tmp_path / "configuration.yaml").write_text("stale: true\n")
    setup_module.create_configuration_file(MANIFEST, "null", str(tmp_path))
    assert read(tmp_path / "configuration.yaml") == (
        "classes:\n"
        "- color: '#ff0000'\n"
        "  name: '123'\n"
        "- color: blue\n"
        "  name: 'yes'\n"
        "- color: 'null'\n"
        "  name: \"chat noir \\xE9\"\n"
        "name: 'null'\n"
        "nc: 3\n"
        "test: test/images\n"
        "train: train/images\n"
        "val: valid/images\n"
    )


def test_yolov8_configuration_text(setup_module, tmp_path):
    setup_module.create_yolov8_configuration_file(MANIFEST, "birds", str(tmp_path), [17, 3], list(range(17)))
    assert read(tmp_path / "configuration.yaml") == (
        "flip_idx: [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16]\n"
        "kpt_shape: [17, 3]\n"
        "names:\n"
        "  0: '123'\n"
        "  1: 'yes'\n"
        "  2: \"chat noir \\xE9\"\n"
        "path: birds\n"
        "test: images/test\n"
        "train: images/train\n"
        "val: images/val\n"
    )


@pytest.mark.parametrize("writer", ["create_configuration_file", "create_yolov8_configuration_file"])
def test_a_class_without_its_fields_leaves_the_existing_file(setup_module, tmp_path, writer):
    (tmp_path / "configuration.yaml").write_text("kept: true\n")
    manifest = {"classes": [{"id": 1, "is_superclass": False}]}
    extra = ([1, 3], [0]) if writer.startswith("create_yolov8") else ()
    with pytest.raises(KeyError):
        getattr(setup_module, writer)(manifest, "d", str(tmp_path), *extra)
    assert read(tmp_path / "configuration.yaml") == "kept: true\n"


@pytest.mark.parametrize("writer", ["create_configuration_file", "create_yolov8_configuration_file"])
def test_no_classes_give_empty_collections(setup_module, tmp_path, writer):
    extra = ([0, 3], []) if writer.startswith("create_yolov8") else ()
    getattr(setup_module, writer)({"classes": [MANIFEST["classes"][1]]}, "d", str(tmp_path), *extra)
    text = read(tmp_path / "configuration.yaml")
    assert ("names: {}\n" in text) if extra else ("classes: []\n" in text and "nc: 0\n" in text)
