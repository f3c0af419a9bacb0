#!/usr/bin/env python3
"""Synthetic datasets in the layout a platform pull leaves on disk, from a
handful of images up to millions, the same bytes for the same options and seed.

    OUT/manifest.json          {"files": {relative path: {"url", "etag"}},
                                "classes": [{"id", "name", "color", "is_superclass"}...]}
    OUT/configuration.yaml     the YOLO Darknet form that the pull writes
    OUT/{train,test,valid}/images/<name>.<png|jpg>
    OUT/{train,test,valid}/labels/<stem>.json
        [{"class_id", "x", "y", "width", "height" (pixels, top-left corner),
          "keypoints": [{"x", "y", "visible"}...], "text" (with ocr only)}...]

Images are numbered across the splits, train first: 000001.png, 000002.png,
... (seven digits from a million images on).
Their pixels are a few shared tiny pictures, each file made unique by a
comment chunk naming it, so a million of them cost little time and disk; the
pixels do not show the boxes. With `ocr`, every image is drawn: each box is
white with its label's text written in black, so crops show real text.

Python (tests import it as `fakes.dataset_maker`):

    from fakes.dataset_maker import make_dataset
    made = make_dataset(out, per_split=10, train=None, test=None, valid=None,
                        boxes=(1, 5), keypoints=0, ocr=False, size=(96, 64),
                        image_format="png", classes=3, superclasses=1,
                        corners=False, seed=0, name="synthetic", jobs=None)
    made.path, made.images, made.labels, made.classes

  out           folder to create; it must not exist yet, or be empty. The
                dataset is made in a sibling folder and renamed into place at
                the end, so `out` is either complete or absent.
  per_split     images in each split; train/test/valid override it per split.
  boxes         labels per image: an int, or a (low, high) range.
  keypoints     keypoints per label (17 for pose); 0 gives empty lists.
  ocr           a "text" on every label, drawn in its box; use a size such as
                (640, 480) so the text fits.
  size          (width, height) of every image.
  image_format  "png" or "jpg".
  classes       classes that labels use (at least 5 with corners);
                superclasses are listed in the manifest among them but never
                used by a label.
  corners       adds the inputs every translation must handle, in train unless
                said otherwise (corner_paths() lists them): names with
                spaces, unicode and several dots, an extensionless image
                ("photo") and a hidden one (".hidden"), an empty label list,
                an unlabelled image, a label without image, an image in a
                sub-folder, a non-image file, dup.png + dup.jpg sharing
                dup.json, the stem "shared" in train and valid, int and str
                class ids (100 next to "100"), YAML-hostile class names,
                full / tiny / overflowing boxes, with keypoints their
                visibility given as booleans and numbers (all forms from 7
                keypoints on), and with ocr labels without text
                or with empty text.
  jobs          worker processes (default: the processors, at most 8); the
                output does not depend on it.

Command line (the same options; --boxes takes N or A-B, --size WxH):

    python tests/fakes/dataset_maker.py OUT [--per-split N] [--train N] [--test N]
        [--valid N] [--boxes 1-5] [--keypoints 17] [--ocr] [--size 96x64]
        [--image-format png|jpg] [--classes 3] [--superclasses 1] [--corners]
        [--seed 0] [--name synthetic] [--jobs N]

For example 1,000,000 pose images: `--per-split 333334 --keypoints 17`.
"""
import os
import sys

if __name__ in ("__main__", "__mp_main__"):
    # Run as a script, this folder comes first on the path, and its fakes
    # (platform.py) would hide the standard library's modules.
    sys.path[:] = [entry for entry in sys.path
                   if os.path.abspath(entry or ".") != os.path.dirname(os.path.abspath(__file__))]

import argparse  # noqa: E402
import collections  # noqa: E402
import functools  # noqa: E402
import hashlib  # noqa: E402
import itertools  # noqa: E402
import json  # noqa: E402
import random  # noqa: E402
import re  # noqa: E402
import shutil  # noqa: E402
import struct  # noqa: E402
import time  # noqa: E402
import zlib  # noqa: E402
from urllib.parse import quote  # noqa: E402

SPLITS = ("train", "test", "valid")
URL_BASE = "http://127.0.0.1:8765/files"
# Paths that JSON and URLs take as they are: the regular images' and labels'.
PLAIN_PATH = re.compile(r"[A-Za-z0-9._/-]+\Z")
# Images per task given to a worker: small enough to spread a few thousand
# images over the workers, large enough that handing tasks out costs nothing.
CHUNK = 1000
# Distinct pictures behind the regular images.
PICTURES = 16
TEXT_CHARACTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
TEXT_SCALE = 0.4
# Each of these names means something else to a YAML reader when unquoted.
YAML_HOSTILE_NAMES = ["123", "caf\u00e9", "yes", "null", "#tag: x"]
# Visibility as booleans and as the numbers some exports use.
VISIBILITIES = [True, False, 2, 2.7, -0.5, 0, 1]


def corner_paths(keypoints=0, ocr=False):
    """The files that `corners` adds, relative to the dataset."""
    paths = ["train/images/with space 01.png", "train/labels/with space 01.json",
             "train/images/unicod\u00e9 \u65e5\u672c \u00fc.png", "train/labels/unicod\u00e9 \u65e5\u672c \u00fc.json",
             "train/images/multi.dot.name.png", "train/labels/multi.dot.name.json",
             "train/images/photo", "train/labels/photo.json",
             "train/images/.hidden",
             "train/images/empty_labels.png", "train/labels/empty_labels.json",
             "train/images/unlabelled.png",
             "train/labels/orphan_label.json",
             "train/images/extra/nested.png",
             "train/images/notes.txt",
             "train/images/dup.png", "train/labels/dup.json", "train/images/dup.jpg",
             "train/images/shared.png", "train/labels/shared.json",
             "valid/images/shared.png", "valid/labels/shared.json",
             "train/images/edges.png", "train/labels/edges.json"]
    if keypoints:
        paths += ["train/images/visibility.png", "train/labels/visibility.json"]
    if ocr:
        paths += ["train/images/numbering.png", "train/labels/numbering.json"]
    return paths


Made = collections.namedtuple("Made", "path images labels classes")


def make_dataset(out, *, per_split=10, train=None, test=None, valid=None, boxes=(1, 5), keypoints=0,
                 ocr=False, size=(96, 64), image_format="png", classes=3, superclasses=1, corners=False,
                 seed=0, name="synthetic", jobs=None):
    """Writes the dataset at `out` (see the module's description) and returns
    Made(path, images, labels, classes): the counts of image and label files
    written and the manifest's class list."""
    out = os.path.abspath(str(out))
    counts = {split: per_split if given is None else given
              for split, given in zip(SPLITS, (train, test, valid))}
    low, high = (boxes, boxes) if isinstance(boxes, int) else tuple(boxes)
    width, height = size
    if min(counts.values()) < 0 or not 0 <= low <= high or keypoints < 0:
        raise ValueError("image counts, boxes and keypoints must not be negative, and boxes low <= high")
    if width < 1 or height < 1:
        raise ValueError(f"image size {width}x{height}: both sides must be at least 1 pixel")
    if image_format not in ("png", "jpg"):
        raise ValueError(f"image format {image_format!r}: png or jpg")
    if classes < 1:
        raise ValueError("labels need at least one class")
    if os.path.exists(out) and (not os.path.isdir(out) or os.listdir(out)):
        raise FileExistsError(f"{out} exists and is not an empty folder")
    jobs = jobs or min(8, os.cpu_count() or 1)

    options = Options(keypoints=keypoints, ocr=ocr, size=(width, height), image_format=image_format,
                      boxes=(low, high), digits=max(6, len(str(sum(counts.values())))), seed=seed)
    if corners:
        classes = max(classes, len(YAML_HOSTILE_NAMES))
    class_list = class_entries(classes, superclasses, corners, random.Random(f"{seed}/classes"))
    label_ids = [entry["id"] for entry in class_list if not entry["is_superclass"]]
    # Made beside `out` and renamed at the end: an interrupted run leaves no
    # half dataset that a later run would take for a whole one.
    parent = os.path.dirname(out)
    os.makedirs(parent, exist_ok=True)
    work = os.path.join(parent, f".{os.path.basename(out)}.making-{os.getpid()}")
    shutil.rmtree(work, ignore_errors=True)
    try:
        for split in SPLITS:
            for kind in ("images", "labels"):
                os.makedirs(os.path.join(work, split, kind))
        pictures = None if ocr else encoded_pictures(options)
        chunks = {split: [] for split in SPLITS}
        first = 1
        for split in SPLITS:
            for start in range(0, counts[split], CHUNK):
                chunks[split].append((work, split, first + start, min(CHUNK, counts[split] - start), label_ids,
                                      options, pictures))
            first += counts[split]
        # The splits taken in turn: the workers create files in different
        # folders, where they do not wait for each other's folder lock.
        tasks = [task for turn in itertools.zip_longest(*chunks.values()) for task in turn if task]
        # Each split's manifest entries wait in a file of their own, so that
        # the manifest lists the splits in order without holding them all.
        parts = {part: open(os.path.join(work, f".{part}.manifest"), "w+", encoding="utf-8")
                 for part in (*SPLITS, "corners")}
        images = labels = 0
        try:
            for split, fragment, written in run_tasks(tasks, jobs):
                parts[split].write(", " + fragment)
                images += written
                labels += written
            if corners:
                parts["corners"].write("".join(", " + entry for entry in
                                             corner_files(work, options, class_list,
                                                          random.Random(f"{seed}/corners"))))
                added = corner_paths(keypoints, ocr)
                images += sum("/images/" in path and not path.endswith(".txt") for path in added)
                labels += sum("/labels/" in path for path in added)
            with open(os.path.join(work, "manifest.json"), "w", encoding="utf-8") as manifest:
                manifest.write('{"files": {')
                opening = True
                for part in parts.values():
                    part.seek(0)
                    if opening:
                        # Drops the comma before the first entry of all.
                        opening = not part.read(2)
                    shutil.copyfileobj(part, manifest)
                manifest.write('}, "classes": ' + json.dumps(class_list, ensure_ascii=False) + "}")
        finally:
            for part in parts.values():
                part.close()
                os.remove(part.name)
        write_configuration(work, class_list, name)
        os.rename(work, out)
    except BaseException:
        shutil.rmtree(work, ignore_errors=True)
        raise
    return Made(out, images, labels, class_list)


Options = collections.namedtuple("Options", "keypoints ocr size image_format boxes digits seed")


def class_entries(count, superclasses, corners, rng):
    """The manifest's classes: with corners, ids alternate between ints and
    the string of the int before them (100, "100", 102, "102", ...), two
    different classes, and the first names are YAML-hostile."""
    plain = []
    for index in range(count):
        if corners:
            class_id = 100 + index if index % 2 == 0 else str(99 + index)
        else:
            class_id = 100 + index
        name = YAML_HOSTILE_NAMES[index] if corners and index < len(YAML_HOSTILE_NAMES) else f"class_{index}"
        plain.append({"id": class_id, "name": name, "color": f"#{rng.randrange(0x1000000):06x}",
                      "is_superclass": False})
    listed = list(plain)
    # Superclasses sit between the classes, where they shift the numbering of
    # the classes after them if a translation forgets to skip them.
    for index in range(superclasses):
        entry = {"id": 900 + index, "name": "animal" if index == 0 else f"super_{index}",
                 "color": f"#{rng.randrange(0x1000000):06x}", "is_superclass": True}
        listed.insert(min(len(listed), 1 + index * (count // max(1, superclasses) + 1)), entry)
    return listed


# -- images ---------------------------------------------------------------

def picture(width, height, rng):
    """A flat picture with two rectangles: tiny once compressed."""
    import numpy

    pixels = numpy.empty((height, width, 3), numpy.uint8)
    pixels[:] = [rng.randrange(256) for _ in range(3)]
    for _ in range(2):
        x0, y0 = rng.randrange(width), rng.randrange(height)
        x1, y1 = rng.randint(x0, width), rng.randint(y0, height)
        pixels[y0:y1, x0:x1] = [rng.randrange(256) for _ in range(3)]
    return pixels


def encode(pixels, image_format):
    import cv2

    parameters = [cv2.IMWRITE_PNG_COMPRESSION, 9] if image_format == "png" else []
    encoded, data = cv2.imencode("." + image_format, pixels, parameters)
    if not encoded:
        raise RuntimeError(f"OpenCV could not encode a {image_format} image")
    return data.tobytes()


def encoded_pictures(options):
    rng = random.Random(f"{options.seed}/pictures")
    return [encode(picture(*options.size, rng), options.image_format) for _ in range(PICTURES)]


def tagged(image, note):
    """`image` with `note` in a comment that decoders skip: a tEXt chunk after
    a PNG's header chunk, a COM segment after a JPEG's start marker."""
    if image.startswith(b"\x89PNG"):
        body = b"tEXt" + b"Comment\0" + note
        chunk = struct.pack(">I", len(body) - 4) + body + struct.pack(">I", zlib.crc32(body))
        return image[:33] + chunk + image[33:]
    # After the JFIF segment, which readers expect right after the start marker.
    at = 4 + struct.unpack(">H", image[4:6])[0] if image[2:4] == b"\xff\xe0" else 2
    return image[:at] + b"\xff\xfe" + struct.pack(">H", len(note) + 2) + note + image[at:]


def text_size(text):
    import cv2

    (width, height), baseline = cv2.getTextSize(text, cv2.FONT_HERSHEY_SIMPLEX, TEXT_SCALE, 1)
    return width + 4, height + baseline + 4


def drawn(options, labels):
    """The picture of an OCR image: a flat background, each box white with its
    text in black."""
    import cv2
    import numpy

    width, height = options.size
    pixels = numpy.full((height, width, 3), 96, numpy.uint8)
    for label in labels:
        x0, y0 = max(0, int(label["x"])), max(0, int(label["y"]))
        x1, y1 = min(width, int(label["x"] + label["width"])), min(height, int(label["y"] + label["height"]))
        if x1 <= x0 or y1 <= y0:
            continue
        pixels[y0:y1, x0:x1] = 255
        if label.get("text"):
            cv2.putText(pixels, label["text"], (x0 + 2, y1 - 4), cv2.FONT_HERSHEY_SIMPLEX, TEXT_SCALE,
                        (0, 0, 0), 1, cv2.LINE_AA)
    return encode(pixels, options.image_format)


# -- labels ---------------------------------------------------------------

def random_labels(rng, options, label_ids):
    width, height = options.size
    labels = []
    for _ in range(rng.randint(*options.boxes)):
        label = {"class_id": rng.choice(label_ids)}
        if options.ocr:
            text = " ".join("".join(rng.choice(TEXT_CHARACTERS) for _ in range(rng.randint(2, 7)))
                            for _ in range(rng.randint(1, 2)))
            box_width, box_height = text_size(text)
            box_width, box_height = min(width, box_width), min(height, box_height)
        else:
            box_width, box_height = rng.uniform(0.05, 0.6) * width, rng.uniform(0.05, 0.6) * height
        x, y = rng.uniform(0, width - box_width), rng.uniform(0, height - box_height)
        label.update(x=round(x, 2), y=round(y, 2), width=round(box_width, 2), height=round(box_height, 2))
        label["keypoints"] = [{"x": round(x + rng.random() * box_width, 2),
                               "y": round(y + rng.random() * box_height, 2),
                               "visible": rng.random() < 0.8} for _ in range(options.keypoints)]
        if options.ocr:
            label["text"] = text
        labels.append(label)
    return labels


# -- writing --------------------------------------------------------------

def write_file(root, relative, data):
    """Writes one file and returns its manifest entry, as JSON text."""
    descriptor = os.open(os.path.join(root, relative), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        os.write(descriptor, data)
    finally:
        os.close(descriptor)
    etag = hashlib.md5(data).hexdigest()
    if PLAIN_PATH.match(relative):
        return f'"{relative}": {{"url": "{URL_BASE}/{relative}", "etag": "\\"{etag}\\""}}'
    return json.dumps(relative, ensure_ascii=False) + ": " + json.dumps(
        {"url": f"{URL_BASE}/{quote(relative)}", "etag": f'"{etag}"'})


def write_chunk(task):
    """Writes images first .. first + count - 1 of one split; returns the
    split, their manifest entries as one JSON fragment, and their number."""
    root, split, first, count, label_ids, options, pictures = task
    # Seeded by the first image's number, so that the bytes do not depend on
    # how the images were shared among the workers.
    rng = random.Random(f"{options.seed}/{first}")
    entries = []
    for number in range(first, first + count):
        stem = str(number).zfill(options.digits)
        if pictures is None:
            labels = random_labels(rng, options, label_ids)
            image, text = drawn(options, labels), json.dumps(labels)
        else:
            image, text = tagged(pictures[rng.randrange(len(pictures))], stem.encode()), label_text(rng, options,
                                                                                                    label_ids)
        entries.append(write_file(root, f"{split}/images/{stem}.{options.image_format}", image))
        entries.append(write_file(root, f"{split}/labels/{stem}.json", text.encode()))
    return split, ", ".join(entries), count


@functools.lru_cache(maxsize=4)
def hundredths(limit):
    """The JSON text of 0.00, 0.01, ... up to `limit`, by hundredths: what
    json.dumps(round(value, 2)) writes, without either call."""
    return [repr(number / 100) for number in range(limit * 100 + 1)]


def label_text(rng, options, label_ids):
    """random_labels' JSON text for images without text, written straight
    from whole hundredths: at a million images, building and encoding the
    dicts costs more than writing the files."""
    width, height = options.size
    numbers = hundredths(max(width, height))
    random = rng.random
    span_x, span_y = width * 100, height * 100
    classes = [json.dumps(class_id) for class_id in label_ids]
    labels = []
    for _ in range(rng.randint(*options.boxes)):
        box_width = int((0.05 + 0.55 * random()) * span_x)
        box_height = int((0.05 + 0.55 * random()) * span_y)
        x, y = int(random() * (span_x - box_width)), int(random() * (span_y - box_height))
        keypoints = ", ".join([f'{{"x": {numbers[x + int(random() * box_width)]}, '
                               f'"y": {numbers[y + int(random() * box_height)]}, '
                               f'"visible": {"true" if random() < 0.8 else "false"}}}'
                               for _ in range(options.keypoints)])
        labels.append(f'{{"class_id": {classes[int(random() * len(classes))]}, "x": {numbers[x]}, '
                      f'"y": {numbers[y]}, "width": {numbers[box_width]}, "height": {numbers[box_height]}, '
                      f'"keypoints": [{keypoints}]}}')
    return "[" + ", ".join(labels) + "]"


def run_tasks(tasks, jobs):
    """Each task's result, in the order of the tasks."""
    if jobs <= 1 or len(tasks) <= 1:
        yield from map(write_chunk, tasks)
        return
    import concurrent.futures
    import multiprocessing

    # Spawned, not forked: the caller may be a test process with threads.
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(min(jobs, len(tasks)), mp_context=context) as pool:
        yield from pool.map(write_chunk, tasks, chunksize=1)


def corner_files(root, options, class_list, rng):
    """The corner cases (see the module's description); returns their
    manifest entries."""
    width, height = options.size
    label_ids = [entry["id"] for entry in class_list if not entry["is_superclass"]]
    first_id = label_ids[0]
    keypoints = options.keypoints
    entries = []

    def box(x, y, box_width, box_height, text=None):
        label = {"class_id": first_id, "x": x, "y": y, "width": box_width, "height": box_height,
                 "keypoints": [{"x": x, "y": y, "visible": True}] * keypoints}
        if text is not None:
            label["text"] = text
        return label

    def some_labels(size=(width, height)):
        return random_labels(rng, options._replace(size=size, boxes=(2, 2)), label_ids)

    def image(relative, labels=(), size=(width, height), image_format=None):
        image_format = image_format or os.path.splitext(relative)[1][1:] or "png"
        corner = options._replace(size=size, image_format=image_format)
        if options.ocr:
            data = drawn(corner, labels)
        else:
            data = encode(picture(*size, rng), image_format)
        os.makedirs(os.path.dirname(os.path.join(root, relative)), exist_ok=True)
        entries.append(write_file(root, relative, data))

    def labelled(split, name, labels, size=(width, height)):
        image(f"{split}/images/{name}", labels, size)
        label_file(split, os.path.splitext(name)[0], labels)

    def label_file(split, stem, labels):
        entries.append(write_file(root, f"{split}/labels/{stem}.json", json.dumps(labels).encode()))

    labelled("train", "with space 01.png", some_labels())
    labelled("train", "unicod\u00e9 \u65e5\u672c \u00fc.png", some_labels())
    labelled("train", "multi.dot.name.png", some_labels())
    labelled("train", "photo", [box(2, 2, round(width / 3, 2), round(height / 3, 2))])
    image("train/images/.hidden")
    labelled("train", "empty_labels.png", [])
    image("train/images/unlabelled.png")
    label_file("train", "orphan_label", some_labels())
    image("train/images/extra/nested.png")
    entries.append(write_file(root, "train/images/notes.txt", b"not an image\n"))
    # One label file for two images of different sizes: each translation
    # normalises the boxes by its own image's size.
    shared_labels = some_labels((width // 2 or 1, height // 2 or 1))
    labelled("train", "dup.png", shared_labels)
    image("train/images/dup.jpg", shared_labels, (width // 2 + 3, height // 2 + 1))
    labelled("train", "shared.png", some_labels())
    labelled("valid", "shared.png", some_labels())
    # The whole image, a box small enough to print in exponent form once
    # normalised, one past the right and bottom edges, and one at fractions.
    labelled("train", "edges.png", [box(0, 0, width, height, "FULL" if options.ocr else None),
                                    box(0, 0, 5e-05 * width, 5e-05 * height),
                                    box(width - 5, height - 3, 20, 10),
                                    box(1, 2.5, 3, 4.25)])
    if keypoints:
        visibility = box(1.5, 2.5, width / 2, height / 2)
        visibility["keypoints"] = [{"x": 1 + index, "y": 2 + index,
                                    "visible": VISIBILITIES[index % len(VISIBILITIES)]} for index in range(keypoints)]
        labelled("train", "visibility.png", [visibility])
    if options.ocr:
        # Crops are numbered by label: the second has no text and the fourth
        # an empty one.
        labelled("train", "numbering.png",
                 [box(1, 1, 20, 10, "first"), box(2, 2, 20, 10), box(3, 3, 20, 10, "third"),
                  box(4, 4, 20, 10, ""), box(10.7, 20.2, 30.9, 40.1, "na\u00efve caf\u00e9")],
                 (max(width, 64), max(height, 64)))
    return entries


def write_configuration(root, class_list, name):
    """configuration.yaml as the pull writes it."""
    import yaml

    numbered = [{"name": entry["name"], "color": entry["color"]} for entry in class_list
                if not entry["is_superclass"]]
    configuration = {"name": name, "train": "train/images", "val": "valid/images", "test": "test/images",
                     "nc": len(numbered), "classes": numbered}
    with open(os.path.join(root, "configuration.yaml"), "w", encoding="utf-8") as file:
        yaml.dump(configuration, file)


# -- command line ---------------------------------------------------------

def pair(text, separator, what):
    try:
        if separator not in text and separator == "-":
            return int(text), int(text)
        first, second = text.lower().split(separator)
        return int(first), int(second)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not {what}") from None


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     epilog="The module's description (pydoc) says more.")
    parser.add_argument("out", help="folder to create (absent or empty)")
    parser.add_argument("--per-split", type=int, default=10, help="images in each split (default 10)")
    for split in SPLITS:
        parser.add_argument(f"--{split}", type=int, help=f"images in {split} (instead of --per-split)")
    parser.add_argument("--boxes", default=(1, 5), type=lambda text: pair(text, "-", "N or A-B"),
                        help="labels per image: N or A-B (default 1-5)")
    parser.add_argument("--keypoints", type=int, default=0, help="keypoints per label (17 for pose)")
    parser.add_argument("--ocr", action="store_true", help="a text on every label, drawn in its box")
    parser.add_argument("--size", default=(96, 64), type=lambda text: pair(text, "x", "WxH"),
                        help="image size WxH (default 96x64; 640x480 for --ocr)")
    parser.add_argument("--image-format", choices=("png", "jpg"), default="png")
    parser.add_argument("--classes", type=int, default=3, help="classes that labels use (default 3)")
    parser.add_argument("--superclasses", type=int, default=1, help="superclasses in the manifest (default 1)")
    parser.add_argument("--corners", action="store_true", help="add the corner cases")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--name", default="synthetic", help="dataset name in configuration.yaml")
    parser.add_argument("--jobs", type=int, help="worker processes (default: processors, at most 8)")
    options = parser.parse_args(argv)
    started = time.perf_counter()
    try:
        made = make_dataset(options.out, per_split=options.per_split, train=options.train, test=options.test,
                            valid=options.valid, boxes=options.boxes, keypoints=options.keypoints,
                            ocr=options.ocr, size=options.size, image_format=options.image_format,
                            classes=options.classes, superclasses=options.superclasses, corners=options.corners,
                            seed=options.seed, name=options.name, jobs=options.jobs)
    except (ValueError, FileExistsError) as error:
        parser.error(str(error))
    print(f"wrote {made.path}: {made.images} images, {made.labels} label files, "
          f"{len(made.classes)} classes, in {time.perf_counter() - started:.1f} s")


if __name__ == "__main__":
    main()
