"""The native readers of JSON and image headers agree with the readers they
stand in for (Python's json, the imagesize package, and OpenCV on whole
images) on every input of the fuzz corpora and on variations of them: the
JSON reader takes exactly what Python's json takes, with the same values;
what the image header reader can't tell, it leaves to the reference.

Each reader is built here with its fuzz target's describe() and a small
main that prints what it read in each input file."""
import json
import os
import random
import re
import shutil
import subprocess

import numpy
import pytest

from fakes.json_values import same

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
SETUP = os.path.join(REPO, "src", "zimra", "__internal", "controllers", "dataset", "setup")
CORPUS = os.path.join(REPO, "fuzz", "corpus")

JSON_READER = os.path.join(REPO, "src", "native", "zimra_fs", "json.cpp")
READERS = {
    "label_json": JSON_READER,
    "manifest": JSON_READER,
    "image_headers": os.path.join(SETUP, "translation", "image_headers.cpp"),
}


@pytest.fixture(scope="module")
def describe(tmp_path_factory):
    """describe(target, [bytes...]) -> what the target reads in each input."""
    if not os.path.isdir(CORPUS):
        pytest.skip("the fuzz corpora are not in this checkout")
    compiler = shutil.which("g++") or shutil.which("clang++")
    if compiler is None:
        pytest.skip("no C++ compiler")
    folder = tmp_path_factory.mktemp("readers")
    built = {}

    def run(target, inputs):
        if target not in built:
            program = str(folder / target)
            subprocess.run([compiler, "-std=c++20", "-O1", f"-I{REPO}/src", f"-I{REPO}/src/native",
                            os.path.join(REPO, "fuzz", target + ".cpp"), READERS[target],
                            os.path.join(REPO, "fuzz", "describe_main.cpp"), "-o", program],
                           check=True, capture_output=True, timeout=600)
            built[target] = program
        inputs_folder = folder / f"{target}-inputs"
        shutil.rmtree(inputs_folder, ignore_errors=True)
        inputs_folder.mkdir()
        names = []
        for number, data in enumerate(inputs):
            path = inputs_folder / str(number)
            path.write_bytes(data)
            names.append(str(path))
        done = subprocess.run([built[target], *names], check=True, capture_output=True, timeout=600)
        lines = done.stdout.decode("utf-8").split("\0")[:-1]
        assert len(lines) == len(inputs)
        return lines

    return run


def corpus(target):
    folder = os.path.join(CORPUS, target)
    return [open(os.path.join(folder, name), "rb").read() for name in sorted(os.listdir(folder))]


def variations(inputs, count, seed):
    """`count` inputs made from the corpus by a few byte changes each: the
    fuzzer's kind of mutation, from a fixed seed."""
    rng = random.Random(seed)
    made = []
    for _ in range(count):
        data = bytearray(rng.choice(inputs))
        for _ in range(rng.randint(1, 4)):
            roll = rng.random()
            at = rng.randint(0, len(data))
            if roll < 0.4 and data:
                data[min(at, len(data) - 1)] = rng.choice(b'[]{}",:\\0123456789.eE-+ntfu\x00\xc3\xa9 ')
            elif roll < 0.7:
                data[at:at] = bytes([rng.randrange(256)])
            elif data:
                del data[min(at, len(data) - 1)]
        made.append(bytes(data))
    return made


def python_json(data):
    """What json.loads makes of the file's UTF-8: its value, or None when it
    refuses it."""
    try:
        return json.loads(data.decode("utf-8")), True
    except (UnicodeDecodeError, ValueError, RecursionError):
        return None, False


def within_the_bounds(data):
    """Text every reader of outside JSON refuses before Python's json sees it
    (nested past the limit), and integers past the interpreter's limit on
    digits, which the reader keeps as text for int() to refuse, aside."""
    depth = deepest = 0
    in_string = escaped = False
    for byte in data:
        if in_string:
            if escaped:
                escaped = False
            elif byte == ord("\\"):
                escaped = True
            elif byte == ord('"'):
                in_string = False
        elif byte == ord('"'):
            in_string = True
        elif byte in b"[{":
            depth += 1
            deepest = max(deepest, depth)
        elif byte in b"]}" and depth:
            depth -= 1
    return deepest <= 512 and re.search(rb"[0-9]{4300}", data) is None


def label_json_cases():
    inputs = corpus("label_json")
    return inputs + variations(inputs, 3000, seed=7)


def test_the_json_reader_takes_what_python_takes_with_the_same_values(describe):
    inputs = label_json_cases()
    disagreements = []
    for data, line in zip(inputs, describe("label_json", inputs)):
        if not within_the_bounds(data):
            continue
        value, taken = python_json(data)
        if (line != "-") != taken or (taken and not same(json.loads(line), value)):
            disagreements.append((data, line))
    assert disagreements == []


def test_the_json_reader_takes_plain_label_lists(describe):
    """Plain label lists, the kind every dataset is made of, are read natively."""
    plain = [json.dumps([{"class_id": n, "x": n * 1.5, "y": -n, "width": 10, "height": 2e-3, "text": "é\n",
                          "keypoints": [[1, 2, 0.5]] * n}] * (n + 1)).encode() for n in range(20)]
    assert all(line != "-" for line in describe("label_json", plain))


def test_the_class_list_the_manifest_scanner_keeps_is_the_one_python_reads(describe):
    inputs = corpus("manifest")
    inputs += variations(inputs, 3000, seed=11)
    disagreements = []
    for data, line in zip(inputs, describe("manifest", inputs)):
        if not within_the_bounds(data):
            continue
        value, taken = python_json(data)
        has_classes = taken and isinstance(value, dict) and "classes" in value
        if (line != "-") != has_classes or (has_classes and not same(json.loads(line[1:]), value["classes"])):
            disagreements.append((data, line))
    assert disagreements == []


def imagesize_of(folder, data):
    import imagesize

    path = folder / "image"
    path.write_bytes(data)
    return imagesize.get(str(path))


def test_the_image_header_reader_gives_the_size_imagesize_reads(describe, tmp_path):
    """imagesize is the reference: its sizes are what the layouts divide by."""
    inputs = corpus("image_headers")
    inputs += variations(inputs, 1500, seed=13)
    disagreements = []
    for data, line in zip(inputs, describe("image_headers", inputs)):
        if line == "other":
            continue  # read by the imagesize package itself
        width, height = imagesize_of(tmp_path, data)
        if line != ("unknown" if (width, height) == (-1, -1) else f"{width} {height}"):
            disagreements.append((data, line, (width, height)))
    assert disagreements == []


def test_the_image_header_reader_gives_the_size_opencv_decodes(describe):
    """On whole images of every kind; where an EXIF block is damaged, OpenCV
    may still turn the image when imagesize does not (a corpus file keeps
    such a case), and the layouts follow imagesize."""
    import cv2

    names = sorted(os.listdir(os.path.join(CORPUS, "image_headers")))
    inputs = corpus("image_headers")
    disagreements = []
    for name, data, line in zip(names, inputs, describe("image_headers", inputs)):
        try:
            image = cv2.imdecode(numpy.frombuffer(data, numpy.uint8), cv2.IMREAD_COLOR) if data else None
        except cv2.error:
            image = None  # past OpenCV's own limits
        if image is None or line == "other":
            continue
        opencv = f"{image.shape[1]} {image.shape[0]}"
        if name == "exif_count_opencv_turns.jpg":
            assert (line, opencv) == ("9 6", "6 9")
        elif line != opencv:
            disagreements.append((name, line, opencv))
    assert disagreements == []
