import os

import pytest

from zimra.__internal.data import config as data_config
from zimra.__internal.data.algorithm import models


@pytest.fixture
def system_folder(tmp_path, monkeypatch):
    monkeypatch.setenv("ZIMRA_HOME", str(tmp_path))
    return os.path.join(str(tmp_path), data_config.SYSTEM_FOLDER_NAME)


def algorithm(path_name="Yolo Net"):
    return models.Algorithm("computer-vision", "object-detection", path_name, "yolov8")


def container(algorithm_name="N", field="F", subfield="G"):
    return models.AlgorithmContainerData(
        algorithm_name, "https://files/image.tar", "zimra/n", 1024, field, subfield, "yolov8"
    )


def code(algorithm_name="N", field="F", subfield="G"):
    return models.AlgorithmCodeData(
        algorithm_name=algorithm_name,
        field_path_name=field,
        subfield_path_name=subfield,
        label_format="paddleocr",
        code_zip_url="https://files/code.zip",
    )


@pytest.mark.parametrize(
    "record, method, components",
    [
        (algorithm(), "get_installation_path",
         ["computer-vision", "object-detection", "algorithms", "Yolo Net"]),
        (container(), "get_installation_path", ["F", "G", "algorithms", "N"]),
        (code(), "get_installation_path", ["F", "G", "algorithms", "N"]),
        (container(), "get_subfield_datasets_path", ["F", "G", "datasets"]),
        (code(), "get_subfield_datasets_path", ["F", "G", "datasets"]),
        (code("my model.v2", "computer-vision", "ocr"), "get_installation_path",
         ["computer-vision", "ocr", "algorithms", "my model.v2"]),
    ],
)
def test_paths_follow_the_system_folder_layout(system_folder, record, method, components):
    assert getattr(record, method)() == os.path.join(system_folder, *components)
    assert not os.path.exists(system_folder)


def test_paths_use_the_values_of_the_moment(system_folder, tmp_path, monkeypatch):
    record = algorithm()
    record.path_name = "detr"
    assert record.get_installation_path().endswith(os.path.join("algorithms", "detr"))
    monkeypatch.setenv("ZIMRA_HOME", str(tmp_path / "elsewhere"))
    assert record.get_installation_path().startswith(str(tmp_path / "elsewhere"))


@pytest.mark.parametrize("bad", ["..", ".", "", "../../etc", "a/b", "/abs"])
@pytest.mark.parametrize(
    "make, attribute, method",
    [
        (algorithm, "path_name", "get_installation_path"),
        (container, "algorithm_name", "get_installation_path"),
        (code, "field_path_name", "get_installation_path"),
        (container, "subfield_path_name", "get_subfield_datasets_path"),
    ],
)
def test_names_that_leave_their_folder_are_refused(system_folder, make, attribute, method, bad):
    record = make()
    setattr(record, attribute, bad)
    with pytest.raises(ValueError) as raised:
        getattr(record, method)()
    assert attribute in str(raised.value) and repr(bad) in str(raised.value)


def test_a_name_that_is_not_text_fails_in_the_join(system_folder):
    with pytest.raises(TypeError):
        algorithm(path_name=7).get_installation_path()


def test_records_store_their_arguments():
    weights = models.AlgorithmWeightData("yolo", "cars", ["car"], 10, "https://w")
    assert vars(weights) == {
        "algorithm_name": "yolo",
        "dataset_name": "cars",
        "classes": ["car"],
        "size": 10,
        "file_url": "https://w",
        "tag": "default",
    }
    assert models.AlgorithmWeightData("yolo", "cars", [], 10, "u", "best").tag == "best"
    assert list(vars(container())) == [
        "algorithm_name", "image_file_url", "image_name", "image_size",
        "field_path_name", "subfield_path_name", "label_format",
    ]
    with pytest.raises(TypeError):
        models.Algorithm("computer-vision", "object-detection", "yolo")
    with pytest.raises(TypeError):
        models.AlgorithmCodeData("N", "F", "G", "yolov8", "url", "surplus")


def test_inference_report_adds_counts_in_place():
    report = models.AlgorithmInferenceReport("yolo", "image", 0, 30.0, "street.jpg")
    report.add_count(2)
    report.add_count(count=3)
    assert report.count == 5
    with pytest.raises(TypeError):
        report.add_count("three")
    assert report.count == 5
    listed = models.AlgorithmInferenceReport("yolo", "video", [], 30.0, "clip.mp4")
    before = listed.count
    listed.add_count([1])
    assert listed.count is before and before == [1]
    with pytest.raises(TypeError):
        report.add_count()
