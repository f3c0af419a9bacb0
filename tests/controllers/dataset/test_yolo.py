import json
import os

import pytest

from fakes.datasets import pulled_dataset, read, tree

FULL_BOX = {"class_id": 5, "x": 0, "y": 0, "width": 200, "height": 100, "keypoints": [
    {"x": 20, "y": 10, "visible": True},
    {"x": 0.01, "y": 300, "visible": False},
    {"x": 1, "y": 1, "visible": 2.7},
    {"x": 1, "y": 1, "visible": -0.5},
]}
OVERFLOWING_BOX = {"class_id": 7, "x": 190.5, "y": -10, "width": 20, "height": 20, "keypoints": []}
LAST_BOX = {"class_id": 7, "x": 3, "y": 3, "width": 6, "height": 6,
            "keypoints": [{"x": 0, "y": 0, "visible": 1}, {"x": 100, "y": 100, "visible": 0}]}


@pytest.fixture
def source(tmp_path):
    return pulled_dataset(
        tmp_path / "in",
        images={
            "train/img.png": (200, 100),
            "train/unlabelled.png": (10, 10),
            "train/empty.png": (10, 10),
            "train/notes.txt": b"not an image",
            "test/a.png": (100, 100),
            "test/a.jpg": (50, 50),
            "valid/last.png": (100, 50),
        },
        labels={
            "train/img": [FULL_BOX, OVERFLOWING_BOX],
            "train/empty": [],
            "train/orphan": [OVERFLOWING_BOX],
            "test/a": [{"class_id": 5, "x": 0, "y": 0, "width": 25, "height": 25, "keypoints": []}],
            "valid/last": [LAST_BOX],
        },
    )


def later_of(folder, *names):
    listing = os.listdir(folder)
    return max(names, key=listing.index)


@pytest.mark.parametrize("label_format, img_lines, last_line, a_lines", [
    ("yolov8",
     "1 0.5 0.5 1.0 1.0 0.1 0.1 1 5e-05 3.0 0 0.005 0.01 2 0.005 0.01 0\n0 1.0025 0.0 0.1 0.2 ",
     "0 0.06 0.12 0.06 0.12 0.0 0.0 1 1.0 2.0 0",
     {"a.png": "1 0.125 0.125 0.25 0.25 ", "a.jpg": "1 0.25 0.25 0.5 0.5 "}),
    ("yolo_darknet",
     "1 0.5 0.5 1.0 1.0\n0 1.0025 0.0 0.1 0.2",
     "0 0.06 0.12 0.06 0.12",
     {"a.png": "1 0.125 0.125 0.25 0.25", "a.jpg": "1 0.25 0.25 0.5 0.5"}),
])
def test_label_files_hold_normalised_lines_exactly(source, tmp_path, translate_cli, label_format,
                                                   img_lines, last_line, a_lines):
    target = tmp_path / "out"
    translator = translate_cli(source, target, label_format)
    assert translator.error is None and translator.translating is False

    labels = {split: sorted(os.listdir(target / split / "labels")) for split in ("train", "test", "valid")}
    # No file for an unlabelled image, an empty label list or a label file
    # without its image.
    assert labels == {"train": ["img.txt"], "test": ["a.txt"], "valid": ["last.txt"]}
    assert read(target / "train/labels/img.txt") == img_lines
    assert read(target / "valid/labels/last.txt") == last_line
    # a.png and a.jpg share a.json; the later one in the listing writes a.txt.
    later = later_of(os.path.join(source, "test", "images"), "a.png", "a.jpg")
    assert read(target / "test/labels/a.txt") == a_lines[later]


def test_images_are_copied_whole_with_modes_and_times(source, tmp_path, translate_cli):
    image = os.path.join(source, "train", "images", "unlabelled.png")
    os.chmod(image, 0o640)
    os.utime(image, ns=(1_600_000_000_123_456_789, 1_500_000_000_987_654_321))
    target = tmp_path / "out"
    translate_cli(source, target, "yolov8")
    for split in ("train", "test", "valid"):
        assert tree(target / split / "images") == tree(os.path.join(source, split, "images"))
    copied = os.stat(target / "train/images/unlabelled.png")
    assert copied.st_mode & 0o777 == 0o640
    assert copied.st_mtime_ns == 1_500_000_000_987_654_321


def test_yolov8_configuration_takes_the_keypoints_of_the_last_labelled_image(source, tmp_path,
                                                                              translate_cli):
    target = tmp_path / "out"
    translate_cli(source, target, "yolov8")
    assert read(target / "configuration.yaml") == (
        "flip_idx: [0, 1]\n"
        "kpt_shape: [2, 3]\n"
        "names:\n"
        "  0: A\n"
        "  1: B\n"
        f"path: {source}\n"
        "test: images/test\n"
        "train: images/train\n"
        "val: images/val\n"
    )


def test_darknet_configuration_lists_the_classes_that_are_not_superclasses(source, tmp_path,
                                                                           translate_cli):
    target = tmp_path / "out"
    translate_cli(source, target, "yolo_darknet")
    assert read(target / "configuration.yaml") == (
        "classes:\n"
        "- color: '#ff0000'\n"
        "  name: A\n"
        "- color: '#00ff00'\n"
        "  name: B\n"
        f"name: {source}\n"
        "nc: 2\n"
        "test: test/images\n"
        "train: train/images\n"
        "val: valid/images\n"
    )


def test_without_any_labelled_image_the_configuration_is_for_boxes_alone(tmp_path, translate_cli):
    source = pulled_dataset(tmp_path / "in", images={"train/x.png": (4, 4)}, labels={"train/x": []})
    translator = translate_cli(source, tmp_path / "out", "yolov8")
    assert translator.error is None
    text = read(tmp_path / "out" / "configuration.yaml")
    assert "flip_idx: []\n" in text and "kpt_shape: [0, 3]\n" in text


# Inputs the fast reader leaves to the reference arithmetic; each must give
# exactly what Python's own numbers give.
@pytest.mark.parametrize("label_text, expected", [
    # a class id given as 7.0 still names class 7, True names class 1 (none)
    ('[{"class_id": 7.0, "x": 0, "y": 0, "width": 10, "height": 10, "keypoints": []}]',
     "0 0.5 0.5 1.0 1.0 "),
    # integers beyond what a double holds exactly
    ('[{"class_id": 7, "x": 9007199254740993, "y": 0, "width": 10, "height": 10, "keypoints": []}]',
     f"0 {(9007199254740993 + 10 / 2) / 10} 0.5 1.0 1.0 "),
    # NaN and Infinity are JSON to Python's reader
    ('[{"class_id": 7, "x": NaN, "y": Infinity, "width": 10, "height": 10, "keypoints": []}]',
     "0 nan inf 1.0 1.0 "),
    # a visibility given as text is converted as int() converts it
    ('[{"class_id": 7, "x": 0, "y": 0, "width": 10, "height": 10,'
     ' "keypoints": [{"x": 5, "y": 5, "visible": "1"}]}]',
     "0 0.5 0.5 1.0 1.0 0.5 0.5 1"),
])
def test_unusual_label_values_follow_python_arithmetic(tmp_path, translate_cli, label_text, expected):
    source = pulled_dataset(tmp_path / "in", images={"train/x.png": (10, 10)}, labels={"train/x": label_text})
    translator = translate_cli(source, tmp_path / "out", "yolov8")
    assert translator.error is None
    assert read(tmp_path / "out" / "train/labels/x.txt") == expected


@pytest.mark.parametrize("images, labels, error, message", [
    ({"train/x.png": (10, 10)},
     {"train/x": [{"class_id": 3, "x": 0, "y": 0, "width": 1, "height": 1, "keypoints": []}]},
     KeyError, "3"),
    ({"train/x.png": (10, 10)},
     {"train/x": [{"class_id": "7", "x": 0, "y": 0, "width": 1, "height": 1, "keypoints": []}]},
     KeyError, "'7'"),
    ({"train/x.png": (10, 10)},
     {"train/x": [{"class_id": 7, "x": 0, "y": 0, "width": "1", "height": 1, "keypoints": []}]},
     TypeError, "unsupported operand type(s) for /: 'str' and 'int'"),
    ({"train/x.png": (10, 10)},
     {"train/x": [{"class_id": 7, "x": 0, "y": 0, "width": 1, "height": 1}]},
     KeyError, "'keypoints'"),
    ({"train/x.png": (10, 10)}, {"train/x": "\ufeff[]"},
     "JSONFileParseError", "couldn't parse json data from {source}/train/labels/x.json"),
    # A header that says zero pixels wide.
    ({"train/x.png": b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR" + bytes(8) + b"\x08\x02\x00\x00\x00"},
     {"train/x": [{"class_id": 7, "x": 0, "y": 0, "width": 1, "height": 1, "keypoints": []}]},
     ZeroDivisionError, "float division by zero"),
])
def test_faulty_input_ends_the_translation_with_the_python_error(tmp_path, translate_cli, images, labels,
                                                                 error, message):
    source = pulled_dataset(tmp_path / "in", images=images, labels=labels)
    translator = translate_cli(source, tmp_path / "out", "yolov8")
    failure = translator.error
    assert translator.translating is False
    if isinstance(error, str):
        assert type(failure).__name__ == error
    else:
        assert type(failure) is error
    assert str(failure).strip("\"") == message.format(source=source)
    assert not os.path.exists(tmp_path / "out")
    assert not [name for name in os.listdir(tmp_path) if name.startswith(".out.")]


def test_a_missing_split_fails_the_copy_of_its_images(tmp_path, translate_cli):
    source = pulled_dataset(tmp_path / "in", images={"train/x.png": (4, 4)})
    os.rmdir(os.path.join(source, "valid", "images"))
    translator = translate_cli(source, tmp_path / "out", "yolo_darknet")
    assert type(translator.error).__name__ == "FolderCopyError"
    assert str(translator.error).startswith(f"couldn't copy folder from {source}/valid/images to ")
    assert isinstance(translator.error.__context__, FileNotFoundError)


def test_a_session_translation_names_the_dataset_in_messages_and_configuration(
        home, setup_module, capsys):
    import asyncio

    folder = home / ".zimra" / "computer-vision" / "object-detection" / "datasets" / "birds" / "formats"
    pulled_dataset(folder / "zimra", images={"train/x.png": (10, 10)}, labels={
        "train/x": [{"class_id": 5, "x": 0, "y": 0, "width": 10, "height": 10, "keypoints": []}]})
    statuses = []

    async def send_status(status, channel_name):
        statuses.append((status, channel_name))

    record = {"dataset": "birds", "field_path_name": "computer-vision",
              "subfield_path_name": "object-detection", "label_format": "yolov8"}
    translator = setup_module.DatasetTranslator(record, remote={"send_status": send_status,
                                                                "channel_name": "c1"}, retry=True)
    loop = asyncio.get_event_loop()
    loop.run_until_complete(translator.translate())
    loop.run_until_complete(translator.task)
    assert statuses == [("TRANSLATING_DATASET", "c1"), ("DATASET_TRANSLATED", "c1")]
    assert translator.args.dataset == "birds"
    assert read(folder / "yolov8" / "train/labels/x.txt") == "1 0.5 0.5 1.0 1.0 "
    assert "path: birds\n" in read(folder / "yolov8" / "configuration.yaml")
    out = capsys.readouterr().out
    for line in ("copying birds dataset train images to yolo_v8 folder...",
                 "translating birds dataset valid labels:", "dataset translated successfully"):
        assert line in out
