"""The tests' and benchmarks' dataset generator: the pulled layout, the same
bytes for the same seed, and the corner cases it promises."""
import hashlib
import json
import os
import subprocess
import sys

import cv2
import pytest
import yaml

from fakes import dataset_maker
from fakes.dataset_maker import corner_paths, make_dataset
from fakes.datasets import tree

MAKER = dataset_maker.__file__


def files(root):
    return sorted(os.path.relpath(os.path.join(folder, name), root)
                  for folder, _, names in os.walk(root) for name in names)


@pytest.mark.parametrize("image_format", ["png", "jpg"])
def test_a_dataset_has_the_pulled_layout_and_a_manifest_of_every_file(tmp_path, image_format):
    made = make_dataset(tmp_path / "data", train=3, test=1, valid=2, boxes=(2, 4), keypoints=5,
                        size=(40, 30), image_format=image_format, classes=2, superclasses=1)
    root = made.path
    with open(os.path.join(root, "manifest.json")) as file:
        manifest = json.load(file)
    expected = {f"{split}/{kind}/{number:06d}.{extension}"
                for split, numbers in (("train", [1, 2, 3]), ("test", [4]), ("valid", [5, 6]))
                for number in numbers for kind, extension in (("images", image_format), ("labels", "json"))}
    assert set(manifest["files"]) == expected
    assert set(files(root)) == expected | {"manifest.json", "configuration.yaml"}
    for path, entry in manifest["files"].items():
        with open(os.path.join(root, path), "rb") as file:
            assert entry == {"url": f"{dataset_maker.URL_BASE}/{path}",
                             "etag": f'"{hashlib.md5(file.read()).hexdigest()}"'}
    assert (made.images, made.labels) == (6, 6)

    assert manifest["classes"] == made.classes
    assert [entry["is_superclass"] for entry in made.classes] == [False, True, False]
    names = [entry["name"] for entry in made.classes if not entry["is_superclass"]]
    with open(os.path.join(root, "configuration.yaml")) as file:
        configuration = yaml.safe_load(file)
    assert configuration["nc"] == 2 and [entry["name"] for entry in configuration["classes"]] == names

    label_ids = {entry["id"] for entry in made.classes if not entry["is_superclass"]}
    for path in expected:
        if path.endswith(".json"):
            with open(os.path.join(root, path)) as file:
                labels = json.load(file)
            assert 2 <= len(labels) <= 4
            for label in labels:
                assert set(label) == {"class_id", "x", "y", "width", "height", "keypoints"}
                assert label["class_id"] in label_ids
                assert 0 <= label["x"] and label["x"] + label["width"] <= 40
                assert 0 <= label["y"] and label["y"] + label["height"] <= 30
                assert len(label["keypoints"]) == 5
                assert all(isinstance(point["visible"], bool) for point in label["keypoints"])
        else:
            assert cv2.imread(os.path.join(root, path)).shape == (30, 40, 3)


def test_the_same_seed_makes_the_same_bytes_however_many_workers(tmp_path, monkeypatch):
    # Chunks of two images, so that the spawned workers each take several.
    monkeypatch.setattr(dataset_maker, "CHUNK", 2)
    alone = make_dataset(tmp_path / "alone", per_split=5, keypoints=3, corners=True, jobs=1).path
    shared = make_dataset(tmp_path / "shared", per_split=5, keypoints=3, corners=True, jobs=3).path
    other = make_dataset(tmp_path / "other", per_split=5, keypoints=3, corners=True, seed=1, jobs=1).path
    assert tree(alone) == tree(shared)
    assert tree(alone).keys() == tree(other).keys()
    assert tree(alone) != tree(other)
    # Every image differs from the others, so each has an etag of its own.
    images = [data for path, data in tree(alone).items() if path.startswith("train/images/0")]
    assert len(set(images)) == len(images) == 5


def test_the_corner_set_holds_every_case(tmp_path):
    made = make_dataset(tmp_path / "data", per_split=1, keypoints=7, ocr=True, size=(200, 100), corners=True)
    root = made.path
    with open(os.path.join(root, "manifest.json")) as file:
        manifest = json.load(file)
    on_disk = set(files(root)) - {"manifest.json", "configuration.yaml"}
    assert set(corner_paths(keypoints=7, ocr=True)) <= on_disk
    assert set(manifest["files"]) == on_disk
    assert manifest["files"]["train/images/with space 01.png"]["url"].endswith("/train/images/with%20space%2001.png")

    ids = [entry["id"] for entry in made.classes if not entry["is_superclass"]]
    assert 100 in ids and "100" in ids
    with open(os.path.join(root, "configuration.yaml")) as file:
        names = [entry["name"] for entry in yaml.safe_load(file)["classes"]]
    assert names == dataset_maker.YAML_HOSTILE_NAMES

    def labels(path):
        with open(os.path.join(root, path)) as file:
            return json.load(file)

    assert labels("train/labels/empty_labels.json") == []
    assert not os.path.exists(os.path.join(root, "train/labels/unlabelled.json"))
    assert not os.path.exists(os.path.join(root, "train/images/orphan_label.png"))
    visible = [point["visible"] for point in labels("train/labels/visibility.json")[0]["keypoints"]]
    assert visible == dataset_maker.VISIBILITIES
    edges = labels("train/labels/edges.json")
    assert (edges[0]["width"], edges[0]["height"]) == (200, 100)
    assert edges[2]["x"] + edges[2]["width"] > 200
    texts = [label.get("text") for label in labels("train/labels/numbering.json")]
    assert texts[1] is None and texts[3] == ""
    sizes = {cv2.imread(os.path.join(root, "train/images", name)).shape for name in ("dup.png", "dup.jpg")}
    assert len(sizes) == 2


def test_ocr_images_show_each_text_in_its_box(tmp_path):
    root = make_dataset(tmp_path / "data", train=1, test=0, valid=0, boxes=3, ocr=True, size=(320, 240)).path
    with open(os.path.join(root, "train/labels/000001.json")) as file:
        labels = json.load(file)
    image = cv2.imread(os.path.join(root, "train/images/000001.png"), cv2.IMREAD_GRAYSCALE)
    for label in labels:
        assert label["text"].strip()
        x, y = int(label["x"]), int(label["y"])
        crop = image[y + 1:y + int(label["height"]) - 1, x + 1:x + int(label["width"]) - 1]
        # White box, dark letters.
        assert crop.max() == 255 and crop.min() < 100


def test_an_existing_folder_is_kept_and_bad_options_leave_nothing(tmp_path):
    (tmp_path / "full").mkdir()
    (tmp_path / "full" / "keep.txt").write_text("mine")
    with pytest.raises(FileExistsError):
        make_dataset(tmp_path / "full")
    assert files(tmp_path / "full") == ["keep.txt"]
    with pytest.raises(ValueError, match="png or jpg"):
        make_dataset(tmp_path / "bad", image_format="gif")
    assert sorted(os.listdir(tmp_path)) == ["full"]


def test_the_command_line_writes_a_dataset_and_refuses_bad_options(tmp_path):
    # Run as a script, from its own folder: its fakes must not hide the
    # standard library's modules of the same names (platform.py).
    done = subprocess.run([sys.executable, MAKER, str(tmp_path / "data"), "--per-split", "2", "--keypoints", "17",
                           "--boxes", "1-2", "--size", "50x20", "--jobs", "2"],
                          capture_output=True, text=True, timeout=120, cwd=os.path.dirname(MAKER))
    assert done.returncode == 0, done.stderr
    assert "6 images, 6 label files" in done.stdout
    with open(tmp_path / "data" / "train" / "labels" / "000001.json") as file:
        assert len(json.load(file)[0]["keypoints"]) == 17
    refused = subprocess.run([sys.executable, MAKER, str(tmp_path / "other"), "--size", "50"],
                             capture_output=True, text=True, timeout=120)
    assert refused.returncode == 2 and "'50' is not WxH" in refused.stderr
    assert not (tmp_path / "other").exists()
