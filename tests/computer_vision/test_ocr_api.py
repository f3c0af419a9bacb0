import os

import pytest

from fakes.processes import run_python
from zimra import exceptions
from zimra.__internal.data import config
from zimra.computer_vision import ocr


class Algorithm(ocr.OCRAPI):
    def read(self, image):
        return "read"


@pytest.fixture
def system_folder(home):
    return os.path.join(str(home), config.SYSTEM_FOLDER_NAME)


def algorithms_folder(system_folder, name="my-ocr-model"):
    return os.path.join(system_folder, "computer-vision", "ocr", "algorithms", name)


def test_name_and_version_folder(system_folder):
    algorithm = Algorithm("My OCR Model")
    assert (algorithm.field_name, algorithm.subfield_name) == ("computer-vision", "ocr")
    assert algorithm.algorithm_name == "my-ocr-model"
    assert algorithm.version == "default"
    assert algorithm.version_path == os.path.join(
        algorithms_folder(system_folder), "versions", "default"
    )
    # Only spaces become dashes.
    assert Algorithm("Tab\tName X").algorithm_name == "tab\tname-x"


def test_set_version_checks_the_folder_unless_told_not_to(system_folder):
    algorithm = Algorithm("My OCR Model", version="v2")
    with pytest.raises(exceptions.AlgorithmVersionNotFound) as missing:
        algorithm.set_version("v3")
    assert str(missing.value) == "no version named v3 found for my-ocr-model"
    assert algorithm.version == "v3" and algorithm.version_path.endswith("versions/v3")
    assert algorithm.set_version("v4", check_existance=False) is None
    os.makedirs(os.path.join(algorithms_folder(system_folder), "versions", "v5"))
    algorithm.set_version(version="v5")
    assert algorithm.version == "v5"


@pytest.mark.parametrize(
    "tag, levels",
    [
        ("D", ["D", "default", "best", "best"]),
        ("D:E", ["D", "E", "best", "best"]),
        ("D:E:W", ["D", "E", "W", "W"]),
        ("D::W", ["D", "", "W", "W"]),
    ],
)
def test_weights_path_of_a_tag(system_folder, tag, levels):
    algorithm = Algorithm("My OCR Model")
    expected = os.path.join(algorithm.version_path, "training", *levels)
    with pytest.raises(exceptions.WeightsNotFound) as missing:
        algorithm.get_weights_path(tag)
    assert str(missing.value) == f"no weights with tag {tag} found for my-ocr-model"
    os.makedirs(os.path.dirname(expected))
    assert algorithm.get_weights_path(weights=tag) == expected


def test_weights_tag_of_four_parts_is_refused(system_folder):
    with pytest.raises(exceptions.BadWeightsTagFormat) as bad:
        Algorithm("x").get_weights_path("a:b:c:d")
    assert str(bad.value) == "bad weights format a:b:c:d"


def test_dataset_path_uses_the_label_format_of_import_time(system_folder, monkeypatch):
    algorithm = Algorithm("My OCR Model")
    datasets = os.path.join(system_folder, "computer-vision", "ocr", "datasets")
    monkeypatch.setattr(config, "dataset_format_path_name", "changed")
    for args in [("receipts",), ("receipts", "paddleocr")]:
        with pytest.raises(exceptions.DatasetNotFound) as missing:
            algorithm.get_dataset_path(*args)
        assert str(missing.value) == "no folder found for receipts dataset"
    default = os.path.join(datasets, "receipts", "formats", "zimra")
    os.makedirs(default)
    assert algorithm.get_dataset_path("receipts") == default
    paddle = os.path.join(datasets, "receipts", "formats", "paddleocr")
    os.makedirs(paddle)
    assert algorithm.get_dataset_path("receipts", label_format="paddleocr") == paddle


def test_training_and_code_paths_need_no_folder(system_folder, monkeypatch):
    algorithm = Algorithm("My OCR Model", "v1")
    assert algorithm.get_training_path("receipts") == os.path.join(
        algorithm.version_path, "training", "receipts"
    )
    monkeypatch.setattr(config, "algorithm_code_folder_name", "source")
    assert algorithm.get_code_path() == os.path.join(algorithms_folder(system_folder), "source")
    assert not os.path.exists(system_folder)


def test_base_class_has_an_abstract_read():
    with pytest.raises(TypeError, match="abstract"):
        ocr.OCRAPI("x")
    assert ocr.OCRAPI.__abstractmethods__ == frozenset({"read"})
    assert Algorithm("x").read(None) == "read"


def test_base_constructor_is_reached_cooperatively(system_folder):
    seen = []

    class Mixin(ocr.ComputerVisionAPI):
        def __init__(self, algorithm_name):
            seen.append(algorithm_name)
            super().__init__(algorithm_name)
            self.field_name = "mixed"

    class Mixed(ocr.OCRAPI, Mixin):
        read = Algorithm.read

    mixed = Mixed("A B")
    assert seen == ["A B"]
    assert mixed.field_name == "mixed"
    assert mixed.version_path.startswith(os.path.join(system_folder, "mixed", "ocr"))


def test_non_text_arguments_fail_in_path_building():
    with pytest.raises(TypeError):
        Algorithm("x", version=3)
    with pytest.raises(AttributeError):
        Algorithm(3)


def test_importing_the_module_silences_warnings_and_defers_model_packages():
    done = run_python(
        "import sys, warnings\n"
        "import zimra.computer_vision.ocr as ocr\n"
        "warnings.warn('should not show')\n"
        "packages = ('numpy', 'pytesseract', 'torch', 'keras_ocr', 'transformers')\n"
        "print(sorted(m for m in packages if m in sys.modules))\n"
        "ocr.torch, ocr.np\n"
        "print(sorted(m for m in packages if m in sys.modules))\n"
    )
    assert done.stderr == ""
    # The readers' packages load when first used.
    assert done.stdout.splitlines() == ["[]", "['numpy', 'torch']"]
