"""Input that a translation cannot take as it is, and an output disk that
fills up: every such run either skips what it can't use with one line naming
it, or ends with one error naming the user's path and the cause."""
import json
import os
import textwrap

import numpy
import pytest

from fakes.datasets import earlier_output, error_lines, pulled_dataset, raw_lines, read, tree, write_image
from fakes.processes import run_python, run_python_bound_by_modes

YOLO = ["yolov8", "yolo_darknet"]
LABEL = [{"class_id": 5, "x": 0, "y": 0, "width": 4, "height": 4, "keypoints": [], "text": "ab"}]

# The translation in a child interpreter, as the command runs it: a run that
# hangs fails by the child's time limit rather than holding the test suite.
CHILD = """
import argparse, asyncio, json
from zimra.__internal.controllers.dataset import setup
{prelude}
args = argparse.Namespace(input={source!r}, output={output!r}, format={label_format!r})
translator = setup.DatasetTranslator(args=args, from_cli=True)
loop = asyncio.get_event_loop()
loop.run_until_complete(translator.translate())
loop.run_until_complete(asyncio.wait([translator.task]))
error = translator.error
print(json.dumps({{"error": None if error is None else str(error), "kind": type(error).__name__}}))
"""


def translate(source, output, label_format, bound_by_modes=False, prelude="", stderr=None):
    """(error text or None, its kind, the error lines printed); `prelude`
    runs in the child before the translation. With `stderr` (a list), what
    the child wrote to its standard error is added to it."""
    code = CHILD.format(source=str(source), output=str(output), label_format=label_format, prelude=prelude)
    done = (run_python_bound_by_modes if bound_by_modes else run_python)(code)
    if stderr is not None:
        stderr.append(done.stderr)
    result = json.loads(done.stdout.splitlines()[-1])
    return result["error"], result["kind"], error_lines(done.stdout)


@pytest.fixture
def previous_output(tmp_path):
    return earlier_output(tmp_path / "out", {"train/labels/stale.txt": "0 0.5 0.5 1.0 1.0"})


def read_bytes(path):
    with open(path, "rb") as file:
        return file.read()


def dataset(tmp_path):
    return pulled_dataset(tmp_path / "in", images={"train/x.png": (8, 8), "test/y.png": (8, 8)},
                          labels={"train/x": LABEL, "test/y": LABEL})


# -- folders and files that can't be read -------------------------------------

@pytest.mark.parametrize("label_format, unreadable", [
    ("yolov8", "test/labels"), ("yolo_darknet", "test/labels"), ("yolov8", "test/images"),
    ("paddleocr", "test/images"), ("paddleocr", "test/labels"),
])
def test_an_input_folder_that_cannot_be_read_ends_the_run_naming_it(tmp_path, previous_output, label_format,
                                                                    unreadable):
    source = dataset(tmp_path)
    before = tree(previous_output)
    os.chmod(os.path.join(source, unreadable), 0)
    try:
        error, kind, _ = translate(source, previous_output, label_format, bound_by_modes=True)
    finally:
        os.chmod(os.path.join(source, unreadable), 0o755)
    assert (kind, error) == ("PermissionError", f"couldn't read the folder {source}/{unreadable}: Permission denied")
    assert tree(previous_output) == before and sorted(os.listdir(tmp_path)) == ["in", "out"]


@pytest.mark.parametrize("label_format", YOLO + ["paddleocr"])
@pytest.mark.parametrize("locked, mode", [("in", 0), ("in", 0o444), ("in", 0o311), (".", 0o600)],
                         ids=["no-access", "listed-not-searched", "searched-not-listed", "folder-above-not-searched"])
def test_an_input_folder_that_cannot_be_read_is_refused_with_the_cause(tmp_path, label_format, locked, mode):
    source = pulled_dataset(tmp_path / "above" / "in", images={"train/x.png": (8, 8)}, labels={"train/x": LABEL})
    previous_output = earlier_output(tmp_path / "out", {"train/labels/stale.txt": "0 0.5 0.5 1.0 1.0"})
    before = tree(previous_output)
    os.chmod(os.path.join(tmp_path, "above", locked), mode)
    try:
        error, kind, _ = translate(source, previous_output, label_format, bound_by_modes=True)
    finally:
        os.chmod(os.path.join(tmp_path, "above", locked), 0o755)
    if mode == 0o311 and label_format != "paddleocr":
        # The YOLO layouts open the manifest and the splits by name.
        assert error is None
        return
    assert (kind, error) == ("PermissionError", f"the input folder {source} cannot be read: Permission denied")
    assert tree(previous_output) == before and sorted(os.listdir(tmp_path)) == ["above", "out"]


@pytest.mark.parametrize("label_format", YOLO + ["paddleocr"])
def test_an_empty_input_folder_is_refused_in_every_layout(tmp_path, previous_output, label_format):
    source = tmp_path / "in"
    source.mkdir()
    before = tree(previous_output)
    error, kind, _ = translate(source, previous_output, label_format)
    assert (kind, error) == ("ValueError", f"the input folder {source} is empty: there is nothing to translate")
    assert tree(previous_output) == before and sorted(os.listdir(tmp_path)) == ["in", "out"]


NO_TEXT = "none of the labels of the images in the input folder {} has a text: both labels.txt are empty"


@pytest.mark.parametrize("labels", [
    pytest.param([{k: v for k, v in LABEL[0].items() if k != "text"}], id="no-text-key"),
    pytest.param([dict(LABEL[0], text="")], id="empty-text"),
    pytest.param([dict(LABEL[0], text=None), dict(LABEL[0], text=12)], id="texts-that-are-no-strings"),
    pytest.param([], id="no-labels"),
    pytest.param(json.dumps([dict(LABEL[0], text="")])[:-2] + ', "score": NaN}]', id="read-by-python"),
])
def test_a_paddleocr_translation_of_labels_without_text_says_so(tmp_path, labels):
    source = pulled_dataset(tmp_path / "in", images={"train/x.png": (8, 8), "test/y.png": (8, 8)},
                            labels={"train/x": labels, "test/y": labels})
    with open(os.path.join(source, "train", "labels", "orphan.json"), "w") as file:
        json.dump(LABEL, file)  # a text, but no image to cut it from
    error, _, lines = translate(source, tmp_path / "out", "paddleocr")
    assert error is None and lines == [NO_TEXT.format(source)]
    assert read(tmp_path / "out" / "train" / "labels.txt") == read(tmp_path / "out" / "eval" / "labels.txt") == ""


@pytest.mark.parametrize("text, image", [
    pytest.param("a\tb", (8, 8), id="text-labels-txt-cannot-carry"),
    pytest.param("ab", b"not an image", id="image-that-cannot-be-decoded"),
])
def test_a_paddleocr_translation_whose_texts_are_all_skipped_names_only_what_it_skipped(tmp_path, text, image):
    source = pulled_dataset(tmp_path / "in", images={"train/x.png": image},
                            labels={"train/x": [dict(LABEL[0], text=text)]})
    error, _, lines = translate(source, tmp_path / "out", "paddleocr")
    assert error is None and len(lines) == 1 and "skipped" in lines[0]
    assert read(tmp_path / "out" / "train" / "labels.txt") == ""


# -- images that can't be read ------------------------------------------------

# NaN in a field nobody reads: a label file that only Python's own reader takes.
PYTHON_ONLY = json.dumps(LABEL)[:-2] + ', "score": NaN}]'


# Each line names the cause where the file's bytes tell it, and no image
# library adds a line of its own ("libpng error: Read Error").
PNG = b"\x89PNG\r\n\x1a\n"
PAGE = b"hello, this is no image\n"


@pytest.mark.parametrize("label_format, name, image, label, cause", [
    *[(label_format, "a.png", PAGE, label, "it is not a PNG image")
      for label_format in YOLO for label in (LABEL, PYTHON_ONLY)],
    *[(label_format, name, content, LABEL, cause) for label_format in YOLO for name, content, cause in [
        ("a.png", b"", "it is empty"),
        ("a.gif", PAGE, "it is not a GIF image"),
        ("a.JPEG", PAGE, "it is not a JPEG image"),
        ("a.png", PNG + b"\0\0\0\x0dIHDR", "it is a damaged PNG image"),
        ("a.png", b"\xff\xd8\xff", "it is a damaged JPEG image"),
        ("a.dat", PAGE, None),
    ]],
    *[("paddleocr", name, content, label, cause) for name, content, label, cause in [
        ("a.png", PAGE, LABEL, "it is not a PNG image"),
        ("a.png", PAGE, PYTHON_ONLY, "it is not a PNG image"),
        ("a.jpg", PAGE, LABEL, "it is not a JPEG image"),
        ("a.png", b"", LABEL, "it is empty"),
        ("a.png", "cut", LABEL, "it is a damaged PNG image"),
        ("a.png", "damaged", LABEL, "it is a damaged PNG image"),
        ("a.jpg", "cut", LABEL, "it is a damaged JPEG image"),
        ("a.jpg", "damaged", LABEL, "it is a damaged JPEG image"),
        ("a.jpg", b"\xff\xd8\xff", LABEL, "it is a damaged JPEG image"),
        ("a.bmp", "cut", LABEL, "it is a damaged BMP image"),
        ("a.pgm", "cut", LABEL, "it is a damaged PGM image"),
        ("a.ppm", "cut", LABEL, "it is a damaged PPM image"),
    ]],
], ids=lambda value: ("python-read" if value is PYTHON_ONLY else "label" if value is LABEL
                      else f"{len(value)}-bytes" if isinstance(value, bytes) else None))
def test_an_image_that_is_none_of_its_kind_is_skipped_with_the_cause_and_no_library_line(
        tmp_path, label_format, name, image, label, cause):
    source = pulled_dataset(tmp_path / "in", labels={"train/good": LABEL, "train/a": label}, images={
        "train/good.png": (8, 8), f"train/{name}": image if isinstance(image, bytes) else (16, 16)})
    path = os.path.join(source, "train", "images", name)
    content = read_bytes(path)
    if image == "cut" and name.endswith(".jpg"):  # within its image data, past the tables
        content = content[:-8]
    elif image == "cut":
        content = content[:len(content) // 2]
    elif image == "damaged" and name.endswith(".jpg"):  # stray bytes after its first segment
        end = 4 + int.from_bytes(content[4:6], "big")
        content = content[:end] + b"\x12\x34" + content[end:]
    elif image == "damaged":  # the checksum of the image data
        content = content[:-13] + bytes([content[-13] ^ 1]) + content[-12:]
    with open(path, "wb") as file:
        file.write(content)
    stderr = []
    error, _, lines = translate(source, tmp_path / "out", label_format, stderr=stderr)
    assert error is None
    said = f" ({cause})" if cause else ""
    if label_format == "paddleocr":
        assert lines == [f"couldn't decode {path}{said}: its text boxes are skipped"]
    else:
        assert lines == [f"couldn't read the size of the image {path}{said}: skipped"]
    assert raw_lines(stderr[0]) == []


@pytest.mark.parametrize("label_format, cause, label, line", [
    (label_format, cause, label, "couldn't read the size of the image {image} ({cause}): skipped")
    for label_format in YOLO for cause in ("Permission denied", "No such file or directory") for label in (LABEL, PYTHON_ONLY)
] + [
    ("paddleocr", "Permission denied", LABEL, "couldn't read the image {image} ({cause}): its text boxes are skipped"),
    ("paddleocr", "Permission denied", PYTHON_ONLY, "couldn't read the image {image} ({cause}): its text boxes are skipped"),
])
def test_a_labelled_image_that_cannot_be_read_is_skipped_with_the_cause(tmp_path, label_format, cause, label, line):
    source = pulled_dataset(tmp_path / "in", images={"train/good.png": (8, 8), "train/a.png": (8, 8)},
                            labels={"train/good": LABEL, "train/a": label})
    image = os.path.join(source, "train", "images", "a.png")
    if cause == "Permission denied":
        os.chmod(image, 0)
    else:  # gone since the folder was listed, as a link to nothing shows it
        os.remove(image)
        os.symlink("gone.png", image)
    stderr = []
    error, _, lines = translate(source, tmp_path / "out", label_format, bound_by_modes=True, stderr=stderr)
    assert error is None
    assert lines == [line.format(image=image, cause=cause)]
    # OpenCV's own warning about the same image is not passed on.
    assert raw_lines(stderr[0]) == []
    if label_format == "paddleocr":
        assert read(tmp_path / "out" / "train" / "labels.txt") == "good-1.png\t ab\n"
    else:
        assert sorted(os.listdir(tmp_path / "out" / "train" / "images")) == ["good.png"]
        assert sorted(os.listdir(tmp_path / "out" / "train" / "labels")) == ["good.txt"]


# -- paths longer than the system takes ---------------------------------------

def nest_to_the_limit(images, deeper_base, shallower_base):
    """Nests folders in the input's `images` folder, a labelled image at the
    bottom, and returns the innermost folder's input path. That folder's path
    on the deeper side (whose images folder is `deeper_base`) is exactly as
    long as the system allows, the other side's still shorter: the deeper
    side alone passes the limit, and first, however long the temporary
    folder above them is."""
    limit = os.pathconf(images, "PC_PATH_MAX")
    assert len(deeper_base) > len(shallower_base)
    names = []
    remaining = limit - len(deeper_base)
    while remaining > 256:  # a name of up to 255 bytes, after its "/", ends it
        names.append("d" * 200)
        remaining -= 201
    assert remaining > 55, "the temporary folder leaves no room below the system's limit"
    names.append("d" * (remaining - 1))
    folder = os.open(images, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for name in names:
            os.mkdir(name, dir_fd=folder)
            inner = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=folder)
            os.close(folder)
            folder = inner
        for name, content in [("deep.png", read_bytes(os.path.join(images, "x.png"))),
                              ("deep.json", json.dumps(LABEL).encode())]:
            descriptor = os.open(name, os.O_WRONLY | os.O_CREAT, dir_fd=folder)
            os.write(descriptor, content)
            os.close(descriptor)
    finally:
        os.close(folder)
    return os.path.join(images, *names)


@pytest.mark.parametrize("label_format, deeper, said", [
    (label_format, "input", "has a path longer than the system allows: skipped")
    for label_format in YOLO + ["paddleocr"]
] + [
    (label_format, "output", ": its copy's path would be longer than the system allows: skipped")
    for label_format in YOLO
])
def test_an_entry_whose_path_is_too_long_is_skipped_with_a_short_line(tmp_path, label_format, deeper, said):
    source = pulled_dataset(tmp_path / ("in" + "-" * 60 * (deeper == "input")), images={"train/x.png": (8, 8)},
                            labels={"train/x": LABEL})
    output = tmp_path / ("-" * 60 * (deeper == "output")) / "out"
    images = os.path.join(source, "train", "images")
    copies = os.path.join(output, "train", "images")
    deep = nest_to_the_limit(images, *((images, copies) if deeper == "input" else (copies, images)))
    error, _, lines = translate(source, output, label_format)
    assert error is None
    [line] = lines
    assert line.endswith(said)
    shown = line[:-len(said)].rstrip()
    # The input's entry, its two ends kept, the middle left out.
    head, tail = shown.split("\u2026")
    assert deep.startswith(head) and deep.endswith(tail) and min(len(head), len(tail)) >= 50
    assert len(shown) < 300
    if label_format == "paddleocr":
        assert read(output / "train" / "labels.txt") == "x-1.png\t ab\n"
    else:
        assert sorted(os.listdir(output / "train" / "labels")) == ["x.txt"]


# -- names that are not UTF-8 -------------------------------------------------

@pytest.mark.parametrize("label_format", YOLO + ["paddleocr"])
@pytest.mark.parametrize("name, shown", [
    (b"bad\xff.png", "bad\\xff.png"),
    (b"caf\xe9 \xe6\x97.png", "caf\\xe9 \\xe6\\x97.png"),  # Latin-1, and a cut-off character
    (b"x.\xff", "x.\\xff"),  # a stem that is text, with a twin that is
])
def test_a_file_name_that_is_not_utf8_is_skipped_with_a_line(tmp_path, label_format, name, shown):
    source = pulled_dataset(tmp_path / "in", images={"train/good.png": (8, 8), "train/x.png": (8, 8)},
                            labels={"train/good": LABEL, "train/x": LABEL})
    images = os.path.join(source, "train", "images")
    with open(os.path.join(os.fsencode(images), name), "wb") as file:
        file.write(read_bytes(os.path.join(images, "good.png")))
    labels = os.path.join(source, "train", "labels")
    label = os.path.splitext(name)[0] + b".json"
    with open(os.path.join(os.fsencode(labels), label), "w") as file:
        json.dump(LABEL, file)
    error, _, lines = translate(source, tmp_path / "out", label_format)
    assert error is None
    skipped = [f"{images}/{shown}"]
    if label_format == "paddleocr" and name != b"x.\xff":
        # Label files are files of the tree too.
        skipped.append(f"{labels}/{label.decode('utf-8', 'backslashreplace')}")
    assert lines == sorted(f"{path} has a name that is not UTF-8: skipped" for path in skipped)
    if label_format == "paddleocr":
        assert sorted(read(tmp_path / "out" / "train" / "labels.txt").splitlines()) == ["good-1.png\t ab",
                                                                                        "x-1.png\t ab"]
    else:
        assert sorted(os.listdir(tmp_path / "out" / "train" / "images")) == ["good.png", "x.png"]
        assert sorted(os.listdir(tmp_path / "out" / "train" / "labels")) == ["good.txt", "x.txt"]


@pytest.mark.parametrize("label_format", YOLO + ["paddleocr"])
def test_a_label_file_that_cannot_be_read_ends_the_run_with_the_cause(tmp_path, previous_output, label_format):
    source = dataset(tmp_path)
    label = os.path.join(source, "train", "labels", "x.json")
    os.chmod(label, 0)
    error, kind, _ = translate(source, previous_output, label_format, bound_by_modes=True)
    assert (kind, error) == ("JSONFileParseError", f"couldn't read json data from {label}: Permission denied")


# -- entries that are neither files nor folders -------------------------------

@pytest.mark.parametrize("label_format", YOLO + ["paddleocr"])
def test_pipes_in_the_input_are_skipped_with_a_line_and_never_waited_on(tmp_path, label_format):
    source = dataset(tmp_path)
    images = os.path.join(source, "train", "images")
    os.mkfifo(os.path.join(images, "train1.png"))  # labelled
    os.mkfifo(os.path.join(images, "piped.png"))   # not labelled
    with open(os.path.join(source, "train", "labels", "train1.json"), "w") as file:
        json.dump(LABEL, file)
    error, _, lines = translate(source, tmp_path / "out", label_format)
    assert error is None
    assert lines == [f"{images}/piped.png is neither a file nor a folder: skipped",
                     f"{images}/train1.png is neither a file nor a folder: skipped"]
    if label_format != "paddleocr":
        assert sorted(os.listdir(tmp_path / "out" / "train" / "images")) == ["x.png"]
        assert sorted(os.listdir(tmp_path / "out" / "train" / "labels")) == ["x.txt"]


# -- a full disk --------------------------------------------------------------

def noisy_image(path, side):
    """A PNG that hardly compresses: `side` x `side` pixels of noise."""
    pixels = numpy.random.default_rng(1).integers(0, 256, (side, side, 3), dtype=numpy.uint8)
    import cv2

    os.makedirs(os.path.dirname(path), exist_ok=True)
    cv2.imwrite(str(path), pixels)


@pytest.mark.parametrize("label_format", YOLO)
def test_a_full_disk_fails_the_image_copy_naming_the_output_and_the_cause(tmp_path, mount, label_format):
    source = dataset(tmp_path)
    noisy_image(os.path.join(source, "train", "images", "big.png"), 300)
    mount(tmp_path / "small", "tmpfs", size="128k")
    output = tmp_path / "small" / "out"
    error, kind, _ = translate(source, output, label_format)
    assert kind == "FolderCopyError"
    assert error == (f"couldn't copy folder from {source}/train/images to {output}/train/images: "
                     f"{output}/train/images/big.png: No space left on device")
    assert os.listdir(tmp_path / "small") == []


def test_a_full_disk_fails_a_paddleocr_label_list_naming_the_output_and_the_cause(tmp_path, mount):
    # Small crops, a long label list: the list is what no longer fits.
    long_text = "a" * 30000
    source = pulled_dataset(tmp_path / "in", images={"train/x.png": (8, 8)},
                            labels={"train/x": [dict(LABEL[0], text=long_text)] * 6})
    mount(tmp_path / "small", "tmpfs", size="128k")
    output = tmp_path / "small" / "out"
    error, kind, _ = translate(source, output, "paddleocr")
    assert (kind, error) == ("TXTFileCreationError",
                             f"couldn't save txt data to {output}/train/labels.txt: No space left on device")
    assert os.listdir(tmp_path / "small") == []


def test_a_full_disk_fails_a_crop_naming_the_output_and_the_cause(tmp_path, mount):
    source = pulled_dataset(tmp_path / "in", images={}, labels={"train/big": [dict(LABEL[0], width=300, height=300)]})
    noisy_image(os.path.join(source, "train", "images", "big.png"), 300)
    mount(tmp_path / "small", "tmpfs", size="128k")
    output = tmp_path / "small" / "out"
    error, kind, _ = translate(source, output, "paddleocr")
    assert (kind, error) == ("OSError", f"couldn't write the crop {output}/train/big-1.png: No space left on device")
    assert os.listdir(tmp_path / "small") == []


KEPT = " (the earlier output is kept until the new one is whole: the new one needs room of its own beside it)"


@pytest.mark.parametrize("label_format, failure", [
    *[(label_format, ("FolderCopyError", "couldn't copy folder from {source}/train/images to {output}/train/images: "
                                         "{output}/train/images/big.png: No space left on device"))
      for label_format in YOLO],
    ("paddleocr", ("OSError", "couldn't write the crop {output}/train/big-1.png: No space left on device")),
])
def test_a_full_disk_under_a_replacing_translation_says_the_earlier_output_is_kept(tmp_path, mount, label_format,
                                                                                   failure):
    # Each output fits alone; the two together do not.
    source = pulled_dataset(tmp_path / "in", images={}, labels={"train/big": [dict(LABEL[0], width=300, height=300)]})
    noisy_image(os.path.join(source, "train", "images", "big.png"), 300)
    mount(tmp_path / "small", "tmpfs", size="512k")
    output = earlier_output(tmp_path / "small" / "out", {"train/labels/stale.txt": "0 0.5 0.5 1.0 1.0"})
    noisy_image(output / "train" / "images" / "stale.png", 300)
    before = tree(output)
    error, kind, _ = translate(source, output, label_format)
    kind_expected, text = failure
    assert (kind, error) == (kind_expected, text.format(source=source, output=output) + KEPT)
    assert tree(output) == before and os.listdir(tmp_path / "small") == ["out"]


# Fills the disk of {small} just before the configuration file is written.
FILLED_BEFORE_CONFIGURATION = """
def filled_first(original):
    def write(*args):
        with open({filler!r}, "wb") as file:
            try:
                while True:
                    file.write(bytes(4096))
                    file.flush()
            except OSError:
                pass
        return original(*args)
    return write
for name in ("create_configuration_file", "create_yolov8_configuration_file"):
    setattr(setup, name, filled_first(getattr(setup, name)))
"""


@pytest.mark.parametrize("label_format", YOLO)
def test_a_full_disk_fails_the_configuration_naming_the_output_and_the_cause(tmp_path, mount, label_format):
    source = dataset(tmp_path)
    mount(tmp_path / "small", "tmpfs", size="256k")
    output = tmp_path / "small" / "out"
    prelude = FILLED_BEFORE_CONFIGURATION.format(filler=str(tmp_path / "small" / "filler"))
    error, kind, _ = translate(source, output, label_format, prelude=prelude)
    assert (kind, error) == ("YAMLFileCreationError",
                             f"couldn't save yaml data to {output}/configuration.yaml: No space left on device")
    assert os.listdir(tmp_path / "small") == ["filler"]


def test_a_full_disk_fails_the_paddleocr_dictionary_naming_the_output_and_the_cause(tmp_path, mount):
    source = dataset(tmp_path)
    mount(tmp_path / "small", "tmpfs", size="128k")
    output = tmp_path / "small" / "out"
    # A word list larger than the disk: only the dictionary no longer fits.
    error, kind, _ = translate(source, output, "paddleocr", prelude="setup.english_dictionary = ['w' * 999] * 300")
    assert (kind, error) == ("TXTFileCreationError",
                             f"couldn't save txt data to {output}/dictionary.txt: No space left on device")
    assert os.listdir(tmp_path / "small") == []


# -- values too long for a line ----------------------------------------------

def assert_quoted(error, start, value):
    """`error` is `start`, then `value` quoted, then ")": whole when it is
    short, else its two ends with the middle left out, in a line's length."""
    if len(value) <= 200:
        assert error == f"{start}{value})"
        return
    assert error.startswith(start + value[:40]) and error.endswith(value[-40:] + ")")
    assert "\u2026" in error and len(error) < len(start) + 250


NUMBERS = list(range(100_000))
# Only Python's own reader takes a file with NaN in it: the same faults,
# found there.
NAN = {"score": float("nan")}


@pytest.mark.parametrize("label_format, labels, fault, value", [
    *[pytest.param(label_format, [NUMBERS], "a label that is not an object", NUMBERS, id=f"{label_format}-not-object")
      for label_format in YOLO + ["paddleocr"]],
    pytest.param("paddleocr", [NUMBERS, NAN], "a label that is not an object", NUMBERS, id="python-read-not-object"),
    pytest.param("yolo_darknet", [dict(LABEL[0], x="7" * 100_000)], "x is not a number", "7" * 100_000,
                 id="not-a-number"),
    pytest.param("yolo_darknet", [dict(LABEL[0], class_id="c" * 100_000)], "unknown class id", "c" * 100_000,
                 id="unknown-class"),
    pytest.param("yolov8", [dict(LABEL[0], keypoints={str(n): n for n in range(20_000)})], "keypoints is not a list",
                 {str(n): n for n in range(20_000)}, id="keypoints-not-list"),
    pytest.param("paddleocr", [dict(LABEL[0], x="1.5" * 30_000)], "x is not a whole number", "1.5" * 30_000,
                 id="not-whole"),
    pytest.param("paddleocr", [dict(LABEL[0], y="2.5" * 30_000), NAN], "y is not a whole number", "2.5" * 30_000,
                 id="python-read-not-whole"),
    pytest.param("paddleocr", [dict(LABEL[0], x="\u00e9" * 300)], "x is not a whole number", "\u00e9" * 300,
                 id="cut-between-characters"),
    pytest.param("yolo_darknet", [dict(LABEL[0], x=[1, 2])], "x is not a number", [1, 2], id="short-value-whole"),
])
def test_a_label_fault_quotes_at_most_a_line_of_the_value(tmp_path, label_format, labels, fault, value):
    source = dataset(tmp_path)
    label = os.path.join(source, "train", "labels", "x.json")
    with open(label, "w") as file:
        json.dump(labels, file)
    error, kind, _ = translate(source, tmp_path / "out", label_format)
    assert kind == "ValueError"
    assert_quoted(error, f"label 1 of {label}: {fault} (", repr(value))


# -- label files and manifests nested at any depth ----------------------------

NESTED_TOO_DEEP = "arrays and objects nested deeper than 512 levels"


def nested(depth, closed=True):
    return "[" * depth + ("]" * depth if closed else "")


@pytest.mark.parametrize("label_format", YOLO + ["paddleocr"])
@pytest.mark.parametrize("depth, closed", [
    (1, True), (511, True), (512, True), (513, True), (100_000, True), (300_000, True), (1_000_000, True),
    (512, False), (513, False), (100_000, False), (1_000_000, False),
])
def test_a_label_file_nested_at_any_depth_ends_the_run_with_one_line_naming_it(tmp_path, label_format, depth,
                                                                             closed):
    source = dataset(tmp_path)
    label = os.path.join(source, "train", "labels", "x.json")
    with open(label, "w") as file:
        file.write(nested(depth, closed))
    error, kind, _ = translate(source, tmp_path / "out", label_format)
    if depth > 512:
        assert (kind, error) == ("JSONFileParseError", f"couldn't parse json data from {label}: {NESTED_TOO_DEEP}")
    elif not closed:
        assert (kind, error) == ("JSONFileParseError", f"couldn't parse json data from {label}")
    elif depth == 1:
        assert error is None
    else:
        assert kind == "ValueError"
        assert_quoted(error, f"label 1 of {label}: a label that is not an object (", repr(json.loads(nested(depth - 1))))


@pytest.mark.parametrize("label_format", YOLO)
@pytest.mark.parametrize("depth", [3, 400, 401, 512, 513, 100_000, 1_000_000])
def test_a_manifest_nested_at_any_depth_ends_the_run_with_one_line_naming_it(tmp_path, label_format, depth):
    source = dataset(tmp_path)
    manifest = os.path.join(source, "manifest.json")
    with open(manifest) as file:
        text = file.read()
    # The top object holds the rest: an array `depth` - 1 deep beside the classes.
    with open(manifest, "w") as file:
        file.write(text.rstrip()[:-1] + ', "extra": ' + nested(depth - 1) + "}")
    error, kind, _ = translate(source, tmp_path / "out", label_format)
    if depth > 512:
        assert (kind, error) == ("JSONFileParseError",
                                 f"couldn't parse json data from {manifest}: {NESTED_TOO_DEEP}")
    else:
        assert error is None
