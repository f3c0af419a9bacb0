"""Datasets in the layout the platform pull leaves on disk, built from a few
lines of description, and readers for the translated output."""
import fcntl
import json
import os
import re
import time

import cv2
import numpy


def write_image(path, width, height, seed=0):
    """An image of the given size with varied pixels, encoded as its extension says."""
    rows = numpy.arange(height, dtype=numpy.uint32)[:, None]
    columns = numpy.arange(width, dtype=numpy.uint32)[None, :]
    pixels = numpy.stack([(rows * 7 + columns * 3 + seed) % 256,
                          (rows * 5 + columns * 11 + 2 * seed) % 256,
                          (rows * columns + 3 * seed) % 256], axis=-1).astype(numpy.uint8)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    # A name without extension gets PNG content; a PGM or PBM holds grey alone.
    extension = os.path.splitext(str(path))[1] or ".png"
    if extension.lower() in (".pgm", ".pbm"):
        pixels = pixels[:, :, 0].copy()
    encoded, data = cv2.imencode(extension, pixels)
    assert encoded
    with open(path, "wb") as file:
        file.write(data.tobytes())
    return pixels


def write_json(path, value):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as file:
        file.write(value if isinstance(value, str) else json.dumps(value))


CLASSES = [
    {"id": 7, "name": "A", "color": "#ff0000", "is_superclass": False},
    {"id": 3, "name": "S", "color": "#000000", "is_superclass": True},
    {"id": 5, "name": "B", "color": "#00ff00", "is_superclass": False},
]


def pulled_dataset(root, images, labels=(), classes=CLASSES):
    """A dataset in the pulled layout: `images` maps "split/name" to a (width,
    height) pair or to raw bytes, `labels` maps "split/stem" to a label list
    or raw text. Every split gets its images folder."""
    root = str(root)
    write_json(os.path.join(root, "manifest.json"), {"files": {}, "classes": classes})
    for split in ("train", "test", "valid"):
        os.makedirs(os.path.join(root, split, "images"), exist_ok=True)
    for seed, (where, image) in enumerate(dict(images).items()):
        split, name = where.split("/", 1)
        path = os.path.join(root, split, "images", name)
        if isinstance(image, bytes):
            with open(path, "wb") as file:
                file.write(image)
        else:
            write_image(path, *image, seed=seed)
    for where, value in dict(labels).items():
        split, stem = where.split("/", 1)
        write_json(os.path.join(root, split, "labels", stem + ".json"), value)
    return root


# The hidden file that every translation leaves in its output: a folder that
# holds it is one that a translation may replace.
TRANSLATION_MARK = ".zimra-translation"


def earlier_output(root, files):
    """An output folder that an earlier translation wrote: `files` maps
    relative paths to text, and the folder holds the translation's mark."""
    for name, text in dict(files).items():
        path = os.path.join(str(root), name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as file:
            file.write(text)
    with open(os.path.join(str(root), TRANSLATION_MARK), "w") as file:
        file.write("written by an earlier translation\n")
    return root


def read(path):
    with open(path) as file:
        return file.read()


def tree(root):
    """Every file below `root` with its bytes, by relative path."""
    found = {}
    for folder, _, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            with open(path, "rb") as file:
                found[os.path.relpath(path, root)] = file.read()
    return found


def wait_for_removal(folder, seconds=120):
    """Returns once no removal holds `folder` (or it is gone): the helper
    that removes a folder beside an output holds the folder's lock."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            held = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        except FileNotFoundError:
            return
        try:
            fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return
        except BlockingIOError:
            assert time.monotonic() < deadline, f"{folder} is still being removed"
        finally:
            os.close(held)
        time.sleep(0.05)


def error_lines(output):
    """The text of each error line of console output, colour codes removed."""
    plain = re.sub("\x1b\\[[0-9;]*m", "", output)
    return sorted(line.split("ERROR: ", 1)[1] for line in plain.splitlines() if "ERROR: " in line)


# A progress bar as tqdm draws it, at any step: "  0%|   | 0/4 [00:00<?, ?it/s]"
# or, with no total, "0it [00:00, ?it/s]".
BAR = re.compile(r"\s*(\d+%\|[^|]*\| )?\d+(/\d+)?(it)? \[[^\]]*\]")


def raw_lines(stderr):
    """What a translation wrote to standard error besides its progress bars:
    every line there is a library's own, not zimra's."""
    pieces = re.split("[\r\n]", BAR.sub("\n", stderr))
    return [piece for piece in pieces if piece.strip()]
