"""A plain single-threaded Python translator, written step by step from the
layout rules: the reference that the benchmarks measure zimra against, and a
second opinion on the output."""

import json
import os
import shutil
from pathlib import Path

import cv2
import imagesize
import yaml

SPLITS = ("train", "test", "valid")


class _FlowList(list):
    pass


yaml.add_representer(
    _FlowList,
    lambda dumper, data: dumper.represent_sequence("tag:yaml.org,2002:seq", data, flow_style=True),
)


def _class_numbers(manifest):
    numbers = {}
    for entry in manifest["classes"]:
        if entry["is_superclass"]:
            continue
        numbers[entry["id"]] = len(numbers)
    return numbers


def to_yolo(source, target, yolov8):
    manifest = json.load(open(os.path.join(source, "manifest.json")))
    numbers = _class_numbers(manifest)
    kpt_shape, flip_idx = [0, 3], []
    for split in SPLITS:
        os.makedirs(os.path.join(target, split), exist_ok=True)
        shutil.copytree(os.path.join(source, split, "images"), os.path.join(target, split, "images"))
        os.makedirs(os.path.join(target, split, "labels"), exist_ok=True)
        for entry in os.listdir(os.path.join(source, split, "images")):
            stem = os.path.splitext(entry)[0]
            label_path = os.path.join(source, split, "labels", stem + ".json")
            if not os.path.isfile(label_path):
                continue
            labels = json.load(open(label_path))
            width, height = imagesize.get(os.path.join(source, split, "images", entry))
            lines = []
            for label in labels:
                line = " ".join(str(value) for value in (
                    numbers[label["class_id"]],
                    (label["x"] + label["width"] / 2) / width,
                    (label["y"] + label["height"] / 2) / height,
                    label["width"] / width,
                    label["height"] / height,
                ))
                if yolov8:
                    line += " " + " ".join(
                        f"{point['x'] / width} {point['y'] / height} {int(point['visible'])}"
                        for point in label["keypoints"])
                lines.append(line)
            if lines:
                with open(os.path.join(target, split, "labels", stem + ".txt"), "w") as file:
                    file.write("\n".join(lines))
            if yolov8 and labels:
                count = len(labels[0]["keypoints"])
                kpt_shape, flip_idx = [count, 3], list(range(count))
    classes = [entry for entry in manifest["classes"] if not entry["is_superclass"]]
    if yolov8:
        configuration = {
            "path": source, "train": "images/train", "val": "images/val", "test": "images/test",
            "kpt_shape": _FlowList(kpt_shape), "flip_idx": _FlowList(flip_idx),
            "names": {number: entry["name"] for number, entry in enumerate(classes)},
        }
        text = yaml.dump(configuration, default_flow_style=False)
    else:
        configuration = {
            "name": source, "train": "train/images", "val": "valid/images", "test": "test/images",
            "nc": len(classes),
            "classes": [{"name": entry["name"], "color": entry["color"]} for entry in classes],
        }
        text = yaml.dump(configuration)
    with open(os.path.join(target, "configuration.yaml"), "w") as file:
        file.write(text)


def to_paddle_ocr(source, target, dictionary):
    for split in ("train", "eval"):
        os.makedirs(os.path.join(target, split), exist_ok=True)
    examples = {}
    for path in Path(source).rglob("*"):
        if not path.is_file():
            continue
        if path.suffix == ".json":
            if path.stem == "classes":
                continue
            examples.setdefault(path.stem, {"image": None, "label": None})["label"] = path
        else:
            example = examples.setdefault(path.stem, {"image": None, "label": None})
            example["image"] = path
            example["extension"] = path.suffix
            example["split"] = "train" if "train/" in "/" + str(path.relative_to(source)) else "eval"
    lines = {"train": [], "eval": []}
    for stem, example in examples.items():
        if example["image"] is None or example["label"] is None:
            continue
        image = None
        number = 1
        for label in json.load(open(example["label"])):
            text = label.get("text")
            if not isinstance(text, str) or not text or any(c in text for c in "\t\r\n"):
                continue
            if image is None:
                if not cv2.haveImageWriter("crop" + example["extension"]):
                    break
                image = cv2.imread(str(example["image"]))
                if image is None:
                    break
            box = [int(label[key]) for key in ("x", "y", "width", "height")]
            rows, columns = image.shape[:2]
            left, top = min(max(box[0], 0), columns), min(max(box[1], 0), rows)
            right = min(max(box[0] + box[2], left), columns)
            bottom = min(max(box[1] + box[3], top), rows)
            if right <= left or bottom <= top:
                continue
            name = f"{stem}-{number}{example['extension']}"
            cv2.imwrite(os.path.join(target, example["split"], name), image[top:bottom, left:right])
            lines[example["split"]].append(f"{name}\t {text}\n")
            number += 1
    for split in ("train", "eval"):
        with open(os.path.join(target, split, "labels.txt"), "w") as file:
            file.write("".join(lines[split]))
    with open(os.path.join(target, "dictionary.txt"), "w") as file:
        file.write("".join(entry + "\n" for entry in dictionary))
