import os
from pathlib import Path

import cv2
import numpy
import pytest

from fakes.datasets import error_lines, pulled_dataset, read, write_image, write_json


def box(text, x, y, width, height, **more):
    return dict(more, text=text, x=x, y=y, width=width, height=height)


@pytest.fixture
def source(tmp_path):
    # Below a folder named "train": only the path inside the dataset decides
    # which split an image belongs to.
    root = pulled_dataset(
        tmp_path / "train" / "dataset",
        images={
            "train/p1.png": (64, 32),
            "train/dup.png": (16, 16),
            "valid/dup.png": (16, 16),
            "valid/q.jpg": (16, 16),
            "test/r.png": (16, 16),
            "valid/broken.png": b"not an image",
            "valid/photo": (16, 16),
        },
        labels={
            "train/p1": [
                box("ab", 10.7, 2.2, 20.9, 10.1),
                {"x": 0, "y": 0, "width": 5, "height": 5},  # no text
                box("", 0, 0, 5, 5),
                box(5, 0, 0, 5, 5),  # a text that is no string
                box("cd", "3", "4", "10", "6"),  # digit strings
                box("tab\there", 0, 0, 4, 4),
                box("edge", 60, -5, 10, 10),  # cut to the image
                box("gone", 70, 0, 5, 5),  # nothing left of it
            ],
            "train/dup": [box("D", 0, 0, 4, 4)],
            "valid/q": [box("Q", 0, 0, 8, 8)],
            "test/r": [box("R", 1, 1, 2, 3)],
            "valid/broken": [box("B", 0, 0, 4, 4)],
            "valid/photo": [box("P", 0, 0, 4, 4)],
            "test/orphan": [box("O", 0, 0, 4, 4)],
        },
    )
    write_json(os.path.join(root, "test", "labels", "classes.json"), [box("C", 0, 0, 4, 4)])
    (tmp_path / "train" / "dataset" / "test" / "images" / "classes.png").write_bytes(
        (tmp_path / "train" / "dataset" / "test" / "images" / "r.png").read_bytes())
    return root


def test_crops_and_label_lines_follow_the_order_images_are_found(source, tmp_path, translate_cli,
                                                                 setup_module, capsys):
    target = tmp_path / "out"
    translator = translate_cli(source, target, "paddleocr")
    assert translator.error is None

    files = [path for path in Path(source).rglob("*") if path.is_file()]
    stems = list(dict.fromkeys(path.stem for path in files))
    dup_split = "train" if [p for p in files if p.stem == "dup" and p.suffix == ".png"][-1].parts[-3] == "train" \
        else "eval"
    lines = {
        "p1": ("train", "p1-1.png\t ab\np1-2.png\t cd\np1-3.png\t edge\n"),
        "dup": (dup_split, "dup-1.png\t D\n"),
        "q": ("eval", "q-1.jpg\t Q\n"),
        "r": ("eval", "r-1.png\t R\n"),
    }
    for split in ("train", "eval"):
        expected = "".join(lines[stem][1] for stem in stems if stem in lines and lines[stem][0] == split)
        assert read(target / split / "labels.txt") == expected

    assert sorted(os.listdir(target / "train")) == sorted(
        ["labels.txt", "p1-1.png", "p1-2.png", "p1-3.png"] + (["dup-1.png"] if dup_split == "train" else []))
    picture = cv2.imread(os.path.join(source, "train", "images", "p1.png"))
    for name, rows, columns in [("p1-1.png", (2, 12), (10, 30)), ("p1-2.png", (4, 10), (3, 13)),
                                ("p1-3.png", (0, 5), (60, 64))]:
        crop = cv2.imread(str(target / "train" / name))
        assert numpy.array_equal(crop, picture[slice(*rows), slice(*columns)]), name

    assert read(target / "dictionary.txt") == "".join(entry + "\n" for entry in setup_module.english_dictionary)
    out = capsys.readouterr().out
    for notice in (
        f"text box 6 of {source}/train/labels/p1.json holds a tab or a line break",
        f"text box 8 of {source}/train/labels/p1.json lies outside its image: skipped",
        f"couldn't decode {source}/valid/images/broken.png: its text boxes are skipped",
        f'no image writer for the extension "" of {source}/valid/images/photo',
    ):
        assert notice in out


def test_an_empty_source_gives_empty_label_files_and_the_dictionary(tmp_path, translate_cli):
    (tmp_path / "in").mkdir()
    translator = translate_cli(tmp_path / "in", tmp_path / "out", "paddleocr")
    assert translator.error is None
    assert read(tmp_path / "out" / "train" / "labels.txt") == ""
    assert read(tmp_path / "out" / "eval" / "labels.txt") == ""
    assert sorted(os.listdir(tmp_path / "out")) == ["dictionary.txt", "eval", "train"]


@pytest.mark.parametrize("label, error, message", [
    ({"text": "a", "x": 0, "y": 0, "width": 4}, KeyError, "'height'"),
    (box("a", "1.5", 0, 4, 4), ValueError, "invalid literal for int() with base 10: '1.5'"),
    (box("a", None, 0, 4, 4), TypeError,
     "int() argument must be a string, a bytes-like object or a real number, not 'NoneType'"),
])
def test_a_box_that_cannot_be_made_integers_ends_the_translation(tmp_path, translate_cli, label, error,
                                                                 message):
    source = pulled_dataset(tmp_path / "in", images={"train/a.png": (8, 8)}, labels={"train/a": [label]})
    translator = translate_cli(source, tmp_path / "out", "paddleocr")
    assert type(translator.error) is error and str(translator.error) == message
    assert not os.path.exists(tmp_path / "out")


def test_a_missing_source_is_a_clear_error(tmp_path, translate_cli):
    translator = translate_cli(tmp_path / "missing", tmp_path / "out", "paddleocr")
    assert isinstance(translator.error, FileNotFoundError)
    assert str(translator.error) == f"the input folder {tmp_path / 'missing'} does not exist"


NEWLINE_NAME = "two\nlines.png"
TAB_NAME = "tab\tbed.png"


def test_names_labels_txt_cannot_carry_and_links_out_of_the_dataset_are_skipped(tmp_path, translate_cli, capsys):
    outside = tmp_path / "elsewhere"
    write_image(outside / "secret.png", 16, 16)
    write_json(str(outside / "secret.json"), [box("outside text", 0, 0, 8, 8)])
    root = pulled_dataset(tmp_path / "in", images={"train/ok.png": (16, 16), "train/two\nlines.png": (16, 16),
                                                   "train/tab\tbed.png": (16, 16)},
                          labels={"train/ok": [box("fine", 0, 0, 8, 8)],
                                  "train/two\nlines": [box("split", 0, 0, 8, 8)],
                                  "train/tab\tbed": [box("tabbed", 0, 0, 8, 8)],
                                  "train/linked": [box("linked image", 0, 0, 8, 8)]})
    images = Path(root) / "train" / "images"
    os.symlink(outside / "secret.png", images / "linked.png")
    os.symlink(outside / "secret.json", Path(root) / "train" / "labels" / "ok.json.bak")
    os.remove(Path(root) / "train" / "labels" / "ok.json")
    os.symlink(outside / "secret.json", Path(root) / "train" / "labels" / "ok.json")
    write_json(str(Path(root) / "train" / "labels" / "ok2.json"), [box("fine", 0, 0, 8, 8)])
    os.symlink(images / "ok.png", images / "ok2.png")  # inside the dataset: followed
    translator = translate_cli(root, tmp_path / "out", "paddleocr")
    assert translator.error is None
    assert read(tmp_path / "out" / "train" / "labels.txt") == "ok2-1.png\t fine\n"
    assert error_lines(capsys.readouterr().out) == sorted([
        f"{images}/linked.png leads outside the input folder: skipped",
        f"{root}/train/labels/ok.json leads outside the input folder: skipped",
        f"{root}/train/labels/ok.json.bak leads outside the input folder: skipped",
        f"{str(images / NEWLINE_NAME)!r} has a tab or a line break in its name, which labels.txt cannot carry: skipped",
        f"{str(images / TAB_NAME)!r} has a tab or a line break in its name, which labels.txt cannot carry: skipped",
    ])
