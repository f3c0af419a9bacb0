import json
import os
import re

import pytest

from fakes.datasets import CLASSES, earlier_output, error_lines, pulled_dataset, read, tree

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
    # a visibility given as text is converted as int() converts it
    ('[{"class_id": 7, "x": 0, "y": 0, "width": 10, "height": 10,'
     ' "keypoints": [{"x": 5, "y": 5, "visible": "1"}]}]',
     "0 0.5 0.5 1.0 1.0 0.5 0.5 1"),
    # a key given twice counts with its last value, as in Python's dictionaries
    ('[{"class_id": 7, "x": 99, "x": 0, "y": 0, "width": 10, "height": 10, "keypoints": []}]',
     "0 0.5 0.5 1.0 1.0 "),
    # exponents, and a number too small for a double, which Python reads as 0.0
    ('[{"class_id": 7, "x": 0E0, "y": 1e-400, "width": 1e1, "height": 100E-1, "keypoints": []}]',
     "0 0.5 0.5 1.0 1.0 "),
    # what Python's reader alone takes, in fields nobody reads
    ('[{"class_id": 7, "x": 0, "y": 0, "width": 10, "height": 10, "keypoints": [], "score": NaN,'
     ' "note": "\\ud800", "face": "\\ud83d\\ude00"}]',
     "0 0.5 0.5 1.0 1.0 "),
])
def test_unusual_label_values_follow_python_arithmetic(tmp_path, translate_cli, label_text, expected):
    source = pulled_dataset(tmp_path / "in", images={"train/x.png": (10, 10)}, labels={"train/x": label_text})
    translator = translate_cli(source, tmp_path / "out", "yolov8")
    assert translator.error is None
    assert read(tmp_path / "out" / "train/labels/x.txt") == expected


def box(**changes):
    return [dict({"class_id": 7, "x": 0, "y": 0, "width": 1, "height": 1, "keypoints": []}, **changes)]


# Each fault is named by its label file, the label's place in it and what is wrong.
@pytest.mark.parametrize("labels, message", [
    (box(class_id=999), "label 1 of {file}: unknown class id (999)"),
    (box(class_id=3), "label 1 of {file}: unknown class id (3)"),
    (box(class_id="7"), "label 1 of {file}: unknown class id ('7')"),
    (box(class_id=[7]), "label 1 of {file}: unknown class id ([7])"),
    (box() + [{"x": 0, "y": 0, "width": 1, "height": 1, "keypoints": []}],
     "label 2 of {file}: missing key 'class_id'"),
    (box() + ["a label"], "label 2 of {file}: a label that is not an object ('a label')"),
    ({"class_id": 7}, "{file} does not hold a list of labels"),
    (box(width="1"), "label 1 of {file}: width is not a number ('1')"),
    ([{"class_id": 7, "x": 0, "y": 0, "width": 1, "height": 1}], "label 1 of {file}: missing key 'keypoints'"),
    (box(keypoints=[{"x": 1, "y": 1, "visible": "seen"}]),
     "keypoint 1 of label 1 of {file}: visible is not a whole number ('seen')"),
    # Numbers that no line can carry.
    ('[{"class_id": 7, "x": NaN, "y": 0, "width": 10, "height": 10, "keypoints": []}]',
     "label 1 of {file}: x is not a finite number (nan)"),
    ('[{"class_id": 7, "x": 0, "y": Infinity, "width": 10, "height": 10, "keypoints": []}]',
     "label 1 of {file}: y is not a finite number (inf)"),
    ('[{"class_id": 7, "x": 0, "y": 0, "width": 1e400, "height": 10, "keypoints": []}]',
     "label 1 of {file}: width is not a finite number (inf)"),
    (box(x=10 ** 400), "label 1 of {file}: a number is too large"),
    (box(keypoints=[{"x": float("nan"), "y": 1, "visible": 1}]) and
     '[{"class_id": 7, "x": 0, "y": 0, "width": 1, "height": 1, "keypoints": [{"x": NaN, "y": 1, "visible": 1}]}]',
     "keypoint 1 of label 1 of {file}: x is not a finite number (nan)"),
    ("\ufeff[]", "couldn't parse json data from {file}"),
    # an escaped text is a text: "7" is not the class 7
    ('[{"class_id": "\\u0037", "x": 0, "y": 0, "width": 1, "height": 1, "keypoints": []}]',
     "label 1 of {file}: unknown class id ('7')"),
])
def test_faulty_labels_end_the_translation_with_an_error_naming_the_label(tmp_path, translate_cli, labels,
                                                                         message, previous_output):
    source = pulled_dataset(tmp_path / "in", images={"train/x.png": (10, 10)}, labels={"train/x": labels})
    before = tree(previous_output)
    translator = translate_cli(source, previous_output, "yolov8")
    assert translator.translating is False
    assert str(translator.error).strip("\"") == message.format(file=f"{source}/train/labels/x.json")
    assert tree(previous_output) == before
    assert not [name for name in os.listdir(tmp_path) if name.startswith(".out.")]


@pytest.fixture
def previous_output(tmp_path):
    return earlier_output(tmp_path / "out", {"train/labels/stale.txt": "0 0.5 0.5 1.0 1.0"})


PNG_ZERO_WIDE = b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR" + bytes(4) + b"\x00\x00\x00\x0a\x08\x02\x00\x00\x00"


@pytest.mark.parametrize("label_format", ["yolov8", "yolo_darknet"])
def test_images_of_unknown_size_and_boxes_without_area_are_skipped_with_one_line_each(
        tmp_path, translate_cli, capsys, label_format):
    source = pulled_dataset(
        tmp_path / "in",
        images={"train/text.png": b"not an image", "train/empty.png": b"", "train/zero.png": PNG_ZERO_WIDE,
                "train/good.png": (10, 10)},
        labels={"train/text": box(), "train/empty": box(), "train/zero": box(), "train/folder": box(),
                "train/good": box(width=0) + box(x=8, width=5) + box(height=-1)})
    os.mkdir(os.path.join(source, "train", "images", "folder.png"))
    target = tmp_path / "out"
    translator = translate_cli(source, target, label_format)
    assert translator.error is None
    # Boxes past the edge stay as they are.
    first = "0 1.05 0.05 0.5 0.1" + (" " if label_format == "yolov8" else "")
    assert sorted(os.listdir(target / "train/labels")) == ["good.txt"]
    assert read(target / "train/labels/good.txt") == first
    assert sorted(os.listdir(target / "train/images")) == ["good.png"]
    images = os.path.join(source, "train", "images")
    good = os.path.join(source, "train", "labels", "good.json")
    expected = [f"couldn't read the size of the image {images}/{name}{cause}: skipped"
                for name, cause in (("text.png", " (it is not a PNG image)"), ("empty.png", " (it is empty)"),
                                    ("zero.png", " (it is a damaged PNG image)"), ("folder.png", ""))]
    expected += [f"label {n} of {good}: its width or height is 0 or less: skipped" for n in (1, 3)]
    assert error_lines(capsys.readouterr().out) == sorted(expected)


@pytest.mark.parametrize("label_format", ["yolov8", "yolo_darknet"])
def test_links_that_lead_outside_the_dataset_are_skipped(tmp_path, translate_cli, capsys, label_format):
    outside = tmp_path / "secret"
    outside.mkdir()
    (outside / "passwd").write_text("root:x:0:0")
    (outside / "label.json").write_text(json.dumps(box()))
    (outside / "folder").mkdir()
    (outside / "folder" / "inner.png").write_text("secret")
    source = pulled_dataset(tmp_path / "in", images={"train/inside.png": (10, 10), "train/linked.png": (10, 10)},
                            labels={"train/inside": box()})
    images = os.path.join(source, "train", "images")
    os.symlink(outside / "passwd", os.path.join(images, "train1.png"))
    os.symlink(outside / "folder", os.path.join(images, "sub"))
    os.symlink(outside / "label.json", os.path.join(source, "train", "labels", "linked.json"))
    os.symlink(outside / "label.json", os.path.join(source, "train", "labels", "train1.json"))
    # A link that stays inside the dataset is followed.
    os.symlink(os.path.join(images, "inside.png"), os.path.join(images, "alias.png"))
    target = tmp_path / "out"
    translator = translate_cli(source, target, label_format)
    assert translator.error is None
    copied = tree(target / "train" / "images")
    assert sorted(copied) == ["alias.png", "inside.png", "linked.png"]
    assert sorted(os.listdir(target / "train" / "labels")) == ["inside.txt"]
    assert b"secret" not in b"".join(tree(target).values())
    assert error_lines(capsys.readouterr().out) == sorted([f"{images}/train1.png leads outside the input folder: skipped",
                             f"{images}/sub leads outside the input folder: skipped",
                             f"{source}/train/labels/linked.json leads outside the input folder: skipped"])


@pytest.mark.parametrize("label_format, folder", [("yolov8", "yolo_v8"), ("yolo_darknet", "yolo_darknet")])
def test_each_split_says_what_it_skipped_in_its_own_turn(tmp_path, translate_cli, capsys, label_format, folder):
    # The later splits are read along with the first one: what each of them
    # skipped is still said under its own heading, in split order.
    splits = ("train", "test", "valid")
    images = {f"{split}/{name}": image for split in splits
              for name, image in (("good.png", (10, 10)), ("broken.png", b"not an image"))}
    labels = {f"{split}/{stem}": box() for split in splits for stem in ("good", "broken")}
    source = pulled_dataset(tmp_path / "in", images=images, labels=labels)
    translator = translate_cli(source, tmp_path / "out", label_format)
    assert translator.error is None
    plain = re.sub("\x1b\\[[0-9;]*m", "", capsys.readouterr().out)
    said = [line.removeprefix("[zimra] ") for line in plain.splitlines() if line.startswith("[zimra] ")]
    expected = []
    for split in splits:
        expected += [f"copying dataset {split} images to {folder} folder...", f"translating dataset {split} labels:",
                     f"ERROR: couldn't read the size of the image {source}/{split}/images/broken.png "
                     "(it is not a PNG image): skipped"]
    assert said == expected + ["dataset translated successfully"]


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


# The manifest's class list is read without the rest of the manifest (its
# file list runs to hundreds of megabytes); the whole file still has to be
# JSON as Python's reader takes it.
@pytest.mark.parametrize("manifest, outcome", [
    ('{"files": {"a": NaN}, "classes": CLASSES}', "1 0.5 0.5 1.0 1.0"),
    ('{"classes": [], "files": {}, "classes": CLASSES}', "1 0.5 0.5 1.0 1.0"),
    ('{"cla\\u0073ses": CLASSES}', "1 0.5 0.5 1.0 1.0"),
    ('{"classes": CLASSES, "files": {,}}', "couldn't parse json data from {manifest}"),
    ('{"classes": CLASSES} []', "couldn't parse json data from {manifest}"),
    ('{"files": {}}', "'classes'"),
])
def test_the_manifest_is_read_as_python_reads_it(tmp_path, translate_cli, manifest, outcome):
    source = pulled_dataset(tmp_path / "in", images={"train/x.png": (10, 10)}, labels={"train/x": box(class_id=5, width=10, height=10)})
    path = os.path.join(source, "manifest.json")
    with open(path, "w") as file:
        file.write(manifest.replace("CLASSES", json.dumps(CLASSES)))
    translator = translate_cli(source, tmp_path / "out", "yolo_darknet")
    if translator.error is None:
        assert read(tmp_path / "out" / "train" / "labels" / "x.txt") == outcome
    else:
        assert str(translator.error) == outcome.format(manifest=path)
