import io
import os
import struct
import zlib
from pathlib import Path

import cv2
import numpy
import pytest
from PIL import Image

from fakes.datasets import TRANSLATION_MARK, error_lines, pulled_dataset, raw_lines, read, write_image, write_json
from fakes.processes import run_python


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
        f"couldn't decode {source}/valid/images/broken.png (it is not a PNG image): its text boxes are skipped",
        f'no image writer for the extension "" of {source}/valid/images/photo',
    ):
        assert notice in out


def test_a_source_without_examples_gives_empty_label_files_and_the_dictionary(tmp_path, translate_cli):
    (tmp_path / "in" / "train" / "images").mkdir(parents=True)
    translator = translate_cli(tmp_path / "in", tmp_path / "out", "paddleocr")
    assert translator.error is None
    assert read(tmp_path / "out" / "train" / "labels.txt") == ""
    assert read(tmp_path / "out" / "eval" / "labels.txt") == ""
    assert sorted(os.listdir(tmp_path / "out")) == [TRANSLATION_MARK, "dictionary.txt", "eval", "train"]


# Each fault names the label file and the label, as the YOLO layouts do.
@pytest.mark.parametrize("label, message", [
    ([{"text": "a", "x": 0, "y": 0, "width": 4}], "missing key 'height'"),
    ([box("a", "1.5", 0, 4, 4)], "x is not a whole number ('1.5')"),
    ([box("a", None, 0, 4, 4)], "x is not a whole number (None)"),
    ('[{"text": "a", "x": NaN, "y": 0, "width": 4, "height": 4}]', "x is not a finite number (nan)"),
    ('[{"text": "a", "x": 0, "y": -Infinity, "width": 4, "height": 4}]', "y is not a finite number (-inf)"),
    ('[{"text": "a", "x": 0, "y": 0, "width": 1e400, "height": 4}]', "width is not a finite number (inf)"),
])
def test_a_box_that_cannot_be_made_integers_ends_the_translation(tmp_path, translate_cli, label, message):
    source = pulled_dataset(tmp_path / "in", images={"train/a.png": (8, 8)}, labels={"train/a": label})
    translator = translate_cli(source, tmp_path / "out", "paddleocr")
    assert type(translator.error) is ValueError
    assert str(translator.error) == f"label 1 of {source}/train/labels/a.json: {message}"
    assert not os.path.exists(tmp_path / "out")


@pytest.mark.parametrize("label", [
    [box("a", 1, 1, 0, 4)], [box("a", 1, 1, 4, 0)], [box("a", 1, 1, -3, 4)], [box("a", 1, 1, 4, "-1")],
    '[{"text": "a", "x": 1, "y": 1, "width": "\uff10", "height": 4, "score": NaN}]',  # read by Python
])
def test_a_box_of_no_width_or_height_is_skipped_saying_so(tmp_path, translate_cli, capsys, label):
    source = pulled_dataset(tmp_path / "in", images={"train/a.png": (8, 8)},
                            labels={"train/a": label if isinstance(label, str) else label + [box("b", 0, 0, 2, 2)]})
    translator = translate_cli(source, tmp_path / "out", "paddleocr")
    assert translator.error is None
    assert error_lines(capsys.readouterr().out) == [
        f"text box 1 of {source}/train/labels/a.json: its width or height is 0 or less: skipped"]
    assert read(tmp_path / "out" / "train" / "labels.txt") == ("" if isinstance(label, str) else "a-1.png\t b\n")


def test_values_only_python_reads_are_read_by_python(tmp_path, translate_cli):
    """NaN in a field nobody reads, digits other than ASCII ones: the label
    file is still used, as Python's own reader takes it."""
    label = ('[{"text": "ab", "x": 1, "y": "\uff12", "width": 5, "height": 4, "score": NaN},'
             ' {"text": "cd", "x": 2, "y": 2, "width": " 3_0 ", "height": 3}]')
    source = pulled_dataset(tmp_path / "in", images={"train/a.png": (8, 8)}, labels={"train/a": label})
    translator = translate_cli(source, tmp_path / "out", "paddleocr")
    assert translator.error is None
    assert read(tmp_path / "out" / "train" / "labels.txt") == "a-1.png\t ab\na-2.png\t cd\n"
    picture = cv2.imread(os.path.join(source, "train", "images", "a.png"))
    assert numpy.array_equal(cv2.imread(str(tmp_path / "out" / "train" / "a-1.png")), picture[2:6, 1:6])
    assert numpy.array_equal(cv2.imread(str(tmp_path / "out" / "train" / "a-2.png")), picture[2:5, 2:8])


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


# --- decoding: crops equal OpenCV's decode of the same file ------------------

def png_chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data
            + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))


def filtered_rows(pixels, filters):
    """The PNG scanlines of `pixels` (rows of bytes), row i filtered with
    filters[i % len(filters)]."""
    height, stride = pixels.shape
    channels = stride // WIDTH
    out = bytearray()
    previous = numpy.zeros(stride, numpy.int32)
    for y in range(height):
        row = pixels[y].astype(numpy.int32)
        left = numpy.concatenate([numpy.zeros(channels, numpy.int32), row[:-channels]])
        up_left = numpy.concatenate([numpy.zeros(channels, numpy.int32), previous[:-channels]])
        kind = filters[y % len(filters)]
        if kind == 0:
            predicted = numpy.zeros(stride, numpy.int32)
        elif kind == 1:
            predicted = left
        elif kind == 2:
            predicted = previous
        elif kind == 3:
            predicted = (left + previous) // 2
        else:
            p = left + previous - up_left
            to_left, to_up, to_up_left = abs(p - left), abs(p - previous), abs(p - up_left)
            predicted = numpy.where((to_left <= to_up) & (to_left <= to_up_left), left,
                                    numpy.where(to_up <= to_up_left, previous, up_left))
        out.append(kind)
        out += ((row - predicted) % 256).astype(numpy.uint8).tobytes()
        previous = row
    return bytes(out)


WIDTH, HEIGHT = 37, 23


def png(colour_type, filters=(0, 1, 2, 3, 4), pieces=1, extra=(), damage=False, after=()):
    """A PNG of noisy pixels written chunk by chunk: every row filter, the
    image data in `pieces` chunks, `extra` chunks before it and `after`
    chunks after it."""
    channels = {0: 1, 2: 3, 4: 2, 6: 4}[colour_type]
    rng = numpy.random.default_rng(colour_type)
    pixels = rng.integers(0, 256, (HEIGHT, WIDTH * channels), dtype=numpy.uint8)
    pixels[:, : WIDTH * channels // 2] //= 16  # smooth half: long matches
    data = zlib.compress(filtered_rows(pixels, filters), 6)
    step = -(-len(data) // pieces)
    chunks = [png_chunk(b"IDAT", data[i:i + step]) for i in range(0, len(data), step)]
    if damage:
        chunks[-1] = chunks[-1][:-1] + bytes([chunks[-1][-1] ^ 1])
    header = png_chunk(b"IHDR", struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, colour_type, 0, 0, 0))
    return (b"\x89PNG\r\n\x1a\n" + header + b"".join(extra) + b"".join(chunks) + b"".join(after)
            + png_chunk(b"IEND", b""))


# Adam7: each pass's first column and row, and its steps.
PASSES = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]


def interlaced_png():
    """An RGB PNG of noisy pixels in Adam7 passes, its rows unfiltered."""
    pixels = numpy.random.default_rng(11).integers(0, 256, (HEIGHT, WIDTH, 3), dtype=numpy.uint8)
    data = b"".join(b"".join(b"\0" + row.tobytes() for row in pixels[top::down, left::across])
                    for left, top, across, down in PASSES if left < WIDTH and top < HEIGHT)
    header = png_chunk(b"IHDR", struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 2, 0, 0, 1))
    return (b"\x89PNG\r\n\x1a\n" + header + png_chunk(b"IDAT", zlib.compress(data)) + png_chunk(b"IEND", b""))


def exif(orientation):
    """An eXIf chunk whose one tag is the orientation."""
    return png_chunk(b"eXIf", b"MM\0*\0\0\0\x08\0\x01" + struct.pack(">HHIHH", 0x0112, 3, 1, orientation, 0)
                     + b"\0\0\0\0")


def damaged_chunk():
    """A text chunk whose checksum is wrong: a warning to libpng, not an error."""
    chunk = png_chunk(b"tEXt", b"Comment\x00hello")
    return chunk[:-1] + bytes([chunk[-1] ^ 1])


def pillow_png(mode, **options):
    rng = numpy.random.default_rng(7)
    image = Image.fromarray(rng.integers(0, 256, (HEIGHT, WIDTH, 3), dtype=numpy.uint8)).convert(mode)
    buffer = io.BytesIO()
    image.save(buffer, "PNG", **options)
    return buffer.getvalue()


def opencv_png(depth, channels=3):
    rng = numpy.random.default_rng(3)
    pixels = rng.integers(0, 256, (HEIGHT, WIDTH, channels)).astype(depth)
    return cv2.imencode(".png", pixels * (257 if depth == numpy.uint16 else 1))[1].tobytes()


PNG_KINDS = {
    "rgb, every filter": lambda: png(2),
    "rgba, every filter": lambda: png(6),
    "grey, every filter": lambda: png(0),
    "grey and alpha": lambda: png(4, filters=(4, 3)),
    "image data in three chunks": lambda: png(2, pieces=3),
    "gamma and text chunks": lambda: png(2, extra=[png_chunk(b"gAMA", struct.pack(">I", 45455)),
                                                   png_chunk(b"tEXt", b"Comment\x00hello")]),
    "opencv's encoder": lambda: opencv_png(numpy.uint8),
    "pillow's adaptive filters": lambda: pillow_png("RGB"),
    "palette": lambda: pillow_png("P"),
    "transparent colour": lambda: pillow_png("RGB", transparency=(1, 2, 3)),
    "16 bits a channel": lambda: opencv_png(numpy.uint16),
    "damaged checksum": lambda: png(2, damage=True),
    "grey, 1 bit": lambda: pillow_png("1"),
    "palette with a transparent entry": lambda: pillow_png("P", transparency=0),
    "rgba, 16 bits a channel": lambda: opencv_png(numpy.uint16, channels=4),
    "interlaced": interlaced_png,
    "turned half way by its EXIF orientation": lambda: png(2, extra=[exif(3)]),
    "turned a quarter by its EXIF orientation": lambda: png(6, extra=[exif(6)]),
    "EXIF orientation after the image data": lambda: png(0, after=[exif(8)]),
    "ancillary chunk with a damaged checksum": lambda: png(2, extra=[damaged_chunk()]),
    "cut short": lambda: png(2)[:-40],
}


def noisy(mode, seed=5):
    """A Pillow image of noisy pixels, smooth on its left half, so that JPEG
    blocks of both kinds are in it."""
    pixels = numpy.random.default_rng(seed).integers(0, 256, (HEIGHT, WIDTH, 3), dtype=numpy.uint8)
    pixels[:, : WIDTH // 2] = pixels[:, : WIDTH // 2] // 64 * 64
    return Image.fromarray(pixels).convert(mode)


def pillow_jpeg(mode="RGB", **options):
    buffer = io.BytesIO()
    noisy(mode).save(buffer, "JPEG", **options)
    return buffer.getvalue()


def opencv_jpeg(*options):
    return cv2.imencode(".jpg", numpy.asarray(noisy("RGB"))[:, :, ::-1], list(options))[1].tobytes()


def jpeg_exif(orientation):
    tags = Image.Exif()
    tags[0x0112] = orientation
    return tags.tobytes()


def segments(jpeg):
    """The marker segments of a JPEG before its scan: [(marker, whole segment)]."""
    found, at = [], 2
    while jpeg[at + 1] != 0xDA:
        end = at + 2 + int.from_bytes(jpeg[at + 2:at + 4], "big")
        found.append((jpeg[at + 1], jpeg[at:end]))
        at = end
    return found


def without_huffman_tables(jpeg):
    """A motion-JPEG frame: the standard Huffman tables OpenCV's encoder
    wrote, left out."""
    for marker, segment in segments(jpeg):
        if marker == 0xC4:
            jpeg = jpeg.replace(segment, b"", 1)
    return jpeg


def with_segment(jpeg, segment):
    """The JPEG with `segment` put right after its start marker."""
    return jpeg[:2] + segment + jpeg[2:]


def app1(body):
    return b"\xff\xe1" + struct.pack(">H", len(body) + 2) + body


def jfif_revision(jpeg, major):
    return jpeg[:11] + bytes([major]) + jpeg[12:]


# JPEG, BMP and Netpbm files named .png: the crops are then written without
# loss. Like OpenCV, the conversion tells the kind by the file's first bytes.
JPEG_KINDS = {
    "opencv's encoder": lambda: opencv_jpeg(),
    "4:4:4": lambda: pillow_jpeg(subsampling=0, quality=90),
    "4:2:2": lambda: pillow_jpeg(subsampling=1),
    "4:2:0": lambda: pillow_jpeg(subsampling=2, quality=60),
    "grey": lambda: pillow_jpeg("L"),
    "progressive": lambda: pillow_jpeg(progressive=True),
    "optimised Huffman tables": lambda: pillow_jpeg(optimize=True),
    "restart markers": lambda: opencv_jpeg(cv2.IMWRITE_JPEG_RST_INTERVAL, 1),
    "cmyk": lambda: pillow_jpeg("CMYK"),
    "motion-JPEG frame without Huffman tables": lambda: without_huffman_tables(opencv_jpeg()),
    "turned a quarter by its EXIF orientation": lambda: pillow_jpeg(exif=jpeg_exif(6)),
    "turned half way by its EXIF orientation": lambda: pillow_jpeg("L", exif=jpeg_exif(3)),
    "mirrored and turned by its EXIF orientation": lambda: pillow_jpeg(exif=jpeg_exif(7)),
    "APP1 segment too short for EXIF": lambda: with_segment(pillow_jpeg(), app1(b"Exif\0")),
    "unknown JFIF revision": lambda: jfif_revision(pillow_jpeg(), 2),
}


def indices(bits, seed=9):
    """Palette indices of `bits` bits for every pixel, row by row."""
    return numpy.random.default_rng(seed).integers(0, 1 << bits, (HEIGHT, WIDTH), dtype=numpy.uint8)


def palette(entries, size=4):
    colours = numpy.random.default_rng(entries).integers(0, 256, (entries, 3), dtype=numpy.uint8)
    return b"".join(bytes(colour) + b"\0" * (size - 3) for colour in colours)


def packed(row, bits):
    """A row of pixel values packed `bits` to a byte, the first one highest."""
    values = [int(value) for value in row] + [0] * (-len(row) % (8 // bits) if bits < 8 else 0)
    per = 8 // bits
    return bytes(sum(v << (8 - bits * (i + 1)) for i, v in enumerate(values[at:at + per]))
                 for at in range(0, len(values), per))


def bmp(bits, data, colours=b"", compression=0, height=HEIGHT, core=False):
    """A BMP of `data` (its pixel rows, or runs) after a 40-byte header, or
    the 12-byte OS/2 one."""
    if core:
        header = struct.pack("<IHHHH", 12, WIDTH, height, 1, bits)
    else:
        header = struct.pack("<IiiHHIIiiII", 40, WIDTH, height, 1, bits, compression, len(data), 2835, 2835, 0, 0)
    offset = 14 + len(header) + len(colours)
    return b"BM" + struct.pack("<IHHI", offset + len(data), 0, 0, offset) + header + colours + data


def rows_of(pixel_rows):
    return b"".join(row + b"\0" * (-len(row) % 4) for row in pixel_rows)


def palette_bmp(bits, core=False):
    return bmp(bits, rows_of(packed(row, bits) for row in indices(bits)),
               palette(1 << bits, 3 if core else 4), core=core)


def rle_bmp(bits):
    """Every row as a run of 5 pixels, 7 pixels given one by one, and a run
    of the rest, then the row's end; the bitmap's end after the last."""
    data = b""
    for row in indices(bits):
        if bits == 8:
            absolute = bytes(row[5:12]) + b"\0"
        else:
            absolute = packed(row[5:12], 4)
        data += bytes([5, row[0] * 17 if bits == 4 else row[0], 0, 7]) + absolute
        data += bytes([WIDTH - 12, row[20] * 17 if bits == 4 else row[20], 0, 0])
    return bmp(bits, data + b"\0\1", palette(1 << bits), compression=1 if bits == 8 else 2)


def colour_bmp(bits, height=HEIGHT):
    pixels = numpy.asarray(noisy("RGBA"))[:, :, [2, 1, 0, 3]]
    if bits == 16:  # 5 bits a channel
        pixels = pixels.astype(numpy.uint16) >> 3
        words = pixels[:, :, 0] | pixels[:, :, 1] << 5 | pixels[:, :, 2] << 10
        return bmp(16, rows_of(row.astype("<u2").tobytes() for row in words), height=height)
    return bmp(bits, rows_of(row[:, :bits // 8].tobytes() for row in pixels), height=height)


def netpbm(kind, values, most=255):
    """A Netpbm file: ASCII for P1 to P3, with a comment in its header, bytes
    (16-bit when `most` says so) for P4 to P6."""
    header = f"{kind}\n# a comment\n{WIDTH} {HEIGHT}\n" + ("" if kind in "P1P4" else f"{most}\n")
    if kind in ("P1", "P2", "P3"):
        numbers = values.reshape(HEIGHT, -1)
        return (header + "\n".join(" ".join(str(v) for v in row) for row in numbers) + "\n").encode()
    if kind == "P4":
        return header.encode() + b"".join(packed(row, 1) for row in values)
    return header.encode() + values.astype(">u2" if most > 255 else numpy.uint8).tobytes()


def pfm():
    """A colour float map of whole values, little-endian, its bottom row first."""
    values = netpbm_values(3)[::-1].astype("<f4")
    return f"PF\n{WIDTH} {HEIGHT}\n-1.0\n".encode() + values.tobytes()


def netpbm_values(channels, most=255):
    return numpy.random.default_rng(channels).integers(0, most + 1, (HEIGHT, WIDTH * channels))


BMP_AND_NETPBM_KINDS = {
    "bmp, 1 bit": lambda: palette_bmp(1),
    "bmp, 4 bits": lambda: palette_bmp(4),
    "bmp, 8 bits": lambda: palette_bmp(8),
    "bmp, 8 bits, OS/2 header": lambda: palette_bmp(8, core=True),
    "bmp, run-length 8 bits": lambda: rle_bmp(8),
    "bmp, run-length 4 bits": lambda: rle_bmp(4),
    "bmp, 16 bits": lambda: colour_bmp(16),
    "bmp, 24 bits": lambda: colour_bmp(24),
    "bmp, 24 bits, top row first": lambda: colour_bmp(24, height=-HEIGHT),
    "bmp, 32 bits": lambda: colour_bmp(32),
    "pbm, text": lambda: netpbm("P1", indices(1)),
    "pgm, text": lambda: netpbm("P2", netpbm_values(1)),
    "ppm, text": lambda: netpbm("P3", netpbm_values(3)),
    "pbm": lambda: netpbm("P4", indices(1)),
    "pgm": lambda: netpbm("P5", netpbm_values(1)),
    "ppm": lambda: netpbm("P6", netpbm_values(3)),
    "pgm, 16 bits": lambda: netpbm("P5", netpbm_values(1, 65535), 65535),
    "ppm, 16 bits": lambda: netpbm("P6", netpbm_values(3, 1000), 1000),
    "pfm": pfm,
}


@pytest.mark.parametrize("kinds, kind", [(PNG_KINDS, kind) for kind in PNG_KINDS]
                         + [(JPEG_KINDS, kind) for kind in JPEG_KINDS]
                         + [(BMP_AND_NETPBM_KINDS, kind) for kind in BMP_AND_NETPBM_KINDS],
                         ids=lambda value: {id(PNG_KINDS): "png", id(JPEG_KINDS): "jpeg",
                                            id(BMP_AND_NETPBM_KINDS): "bmp-netpbm"}.get(id(value), value))
def test_crops_equal_opencvs_decode_of_the_image(tmp_path, translate_cli, capfd, kinds, kind):
    # Inside the image turned a quarter too; the last one cut to its edges.
    boxes = [box("a", 0, 0, WIDTH, HEIGHT), box("b", 3, 5, 11, 7), box("c", 20, 15, 20, 25)]
    source = pulled_dataset(tmp_path / "in", images={"train/x.png": kinds[kind]()},
                            labels={"train/x": boxes})
    translator = translate_cli(source, tmp_path / "out", "paddleocr")
    assert translator.error is None

    # Only the conversion's own lines: libpng's and libjpeg's warnings and
    # errors ("libpng error: Read Error") are not passed on.
    printed = capfd.readouterr()
    assert raw_lines(printed.err) == []
    picture = cv2.imread(os.path.join(source, "train", "images", "x.png"), cv2.IMREAD_COLOR)
    if picture is None:
        assert read(tmp_path / "out" / "train" / "labels.txt") == ""
        assert "couldn't decode" in printed.out
        return
    # Numpy cuts the slices to the picture's edges, as the conversion cuts boxes.
    for number, (rows, columns) in enumerate([((0, 23), (0, 37)), ((5, 12), (3, 14)), ((15, 40), (20, 40))], 1):
        crop = cv2.imread(str(tmp_path / "out" / "train" / f"x-{number}.png"), cv2.IMREAD_UNCHANGED)
        assert crop is not None and numpy.array_equal(crop, picture[slice(*rows), slice(*columns)]), number


@pytest.mark.parametrize("kind", BMP_AND_NETPBM_KINDS)
@pytest.mark.parametrize("kept", [16, 0.5], ids=["cut-in-its-header", "cut-in-half"])
def test_a_cut_bmp_or_netpbm_file_is_skipped_as_damaged_with_no_library_line(tmp_path, translate_cli, capfd,
                                                                              kind, kept):
    content = BMP_AND_NETPBM_KINDS[kind]()
    extension = kind.split(",")[0]
    name = f"x.{extension}"
    end = int(kept * len(content)) if isinstance(kept, float) else kept
    source = pulled_dataset(tmp_path / "in", images={f"train/{name}": content[:end]},
                            labels={"train/x": [box("a", 0, 0, 5, 5)]})
    translator = translate_cli(source, tmp_path / "out", "paddleocr")
    assert translator.error is None
    printed = capfd.readouterr()
    assert raw_lines(printed.err) == []
    assert error_lines(printed.out) == [f"couldn't decode {source}/train/images/{name} "
                                        f"(it is a damaged {extension.upper()} image): its text boxes are skipped"]


# --- loading -----------------------------------------------------------------

def test_the_image_libraries_load_with_the_first_paddleocr_translation(tmp_path):
    source = pulled_dataset(tmp_path / "in", images={"train/x.png": (16, 16)},
                            labels={"train/x": [box("a", 1, 1, 5, 5)]})
    done = run_python(f"""
import argparse, asyncio, os
from zimra.__internal.controllers.dataset import setup

def image_libraries():
    with open("/proc/self/maps") as maps:
        return sorted({{os.path.basename(line.split()[-1]) for line in maps
                       if "libopencv" in line or "libdeflate" in line}})

print("before:", image_libraries())
args = argparse.Namespace(input={str(source)!r}, output={str(tmp_path / "out")!r}, format="paddleocr")
translator = setup.DatasetTranslator(args=args, from_cli=True)
loop = asyncio.get_event_loop()
loop.run_until_complete(translator.translate())
if translator.task is not None and not translator.task.done():
    loop.run_until_complete(asyncio.wait([translator.task]))
assert translator.error is None, translator.error
print("after:", image_libraries())
""")
    found = dict(line.split(": ", 1) for line in done.stdout.splitlines() if line.startswith(("before", "after")))
    before, after = found["before"], found["after"]
    assert before == "[]"
    assert "libopencv_imgcodecs" in after and "libdeflate" in after
    assert read(tmp_path / "out" / "train" / "labels.txt") == "x-1.png\t a\n"


def test_an_image_whose_crop_names_would_pass_255_bytes_is_skipped_with_a_line(tmp_path, translate_cli, capsys):
    stem = "n" * 250  # its image's name fits, "-1.png" after it does not
    source = pulled_dataset(tmp_path / "in", images={f"train/{stem}.png": (8, 8), "train/short.png": (8, 8)},
                            labels={f"train/{stem}": [box("ab", 0, 0, 4, 4)], "train/short": [box("cd", 0, 0, 4, 4)]})
    translator = translate_cli(source, tmp_path / "out", "paddleocr")
    assert translator.error is None
    assert read(tmp_path / "out" / "train" / "labels.txt") == "short-1.png\t cd\n"
    assert error_lines(capsys.readouterr().out) == [
        f"the crops of {source}/train/images/{stem}.png would have names longer than 255 bytes: "
        "its text boxes are skipped"]
