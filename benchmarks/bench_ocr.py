"""OCR throughput against the plain forms measured in the same run.

Small reader: one 1280x720 page of 100 rendered words, each word's box read
as one detection, against pytesseract.image_to_string on each crop (one
`tesseract` process per crop). Texts must be identical. Target: >= 5x.

Small reader from 8 threads: 96 reads of text lines cut from the same page,
spread over 8 threads, once through one shared reader and once through a
reader per thread, against the same reads one after another on one reader.
Every reader has read once before the clock starts, as a reader in use has.
Texts must equal the sequential ones. Target: >= 4x, both.

Small reader's first burst: the same 96 reads on 8 threads through a new
shared reader, which starts an engine per thread on the way, against a
second burst on the same reader, its engines loaded; a new reader per
round, the median of the rounds' ratios. Target: <= 1.3x.

segment_lines: 1,000 boxes, as a document of 50 lines x 20 words and as the
worst case of one box per line, and 10 boxes, against the plain NumPy form
of the same grouping. Targets: >= 50x at 1,000 boxes, >= 1x at 10 boxes.

    PYTHONPATH=src python3 benchmarks/bench_ocr.py [--tiny]

--tiny reads 3 crops, makes 8 reads on the 8 threads, and times each grouping
a few times only.
"""
import argparse
import os
import statistics
import sys
import threading
import time

import numpy as np
import pytesseract
from PIL import Image, ImageDraw, ImageFont

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from computer_vision import ocr_reference as reference  # noqa: E402
from zimra.__internal.utils import log  # noqa: E402
from zimra.computer_vision import ocr  # noqa: E402

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
WORDS = (
    "river stone maple orbit lantern copper meadow violet harbor pixel "
    "cedar falcon quartz ember tundra saddle willow prism glacier nectar"
).split()


def word_page():
    """A 1280x720 page of 10 lines of 10 words and one detection per word."""
    page = Image.new("RGB", (1280, 720), "white")
    draw = ImageDraw.Draw(page)
    font = ImageFont.truetype(FONT, 30)
    detections = []
    for row in range(10):
        x = 20
        for column in range(10):
            word = WORDS[(row * 7 + column * 3) % len(WORDS)]
            left, top, right, bottom = draw.textbbox((x, 20 + row * 70), word, font=font)
            draw.text((x, 20 + row * 70), word, fill="black", font=font)
            detections.append({"class": "word", "x": left - 6, "y": top - 6,
                               "width": right - left + 12, "height": bottom - top + 12})
            x = right + 22
    return np.asarray(page), detections


def bench_small(tiny):
    image, detections = word_page()
    if tiny:
        detections = detections[:3]
    crop = ocr.crop
    reader = ocr.Small()
    reader.read(image, "eng", [dict(detections[0])])  # engine loaded once, as in use

    start = time.perf_counter()
    plain = [pytesseract.image_to_string(crop(image, d), config="-l eng --psm 6")
             for d in detections]
    plain_time = time.perf_counter() - start

    start = time.perf_counter()
    annotated = reader.read(image, "eng", [dict(d) for d in detections])
    native_time = time.perf_counter() - start

    native = [d["text"] for d in annotated]
    same = sum(a == b for a, b in zip(native, plain))
    n = len(detections)
    print(f"small reader, {n} crops: pytesseract {n / plain_time:.1f} crops/s, "
          f"Small {n / native_time:.1f} crops/s, ratio {plain_time / native_time:.1f}x "
          f"(target >= 5), identical texts {same}/{n}")


THREADS = 8


def read_on_threads(readers, crops):
    """The texts of `crops` read on THREADS threads, thread i reading every
    THREADS-th crop from the i-th, through readers[i]; and the seconds from
    the common start to the last thread's end."""
    texts = [None] * len(crops)
    start = threading.Barrier(THREADS + 1)

    def work(index):
        start.wait()
        for at in range(index, len(crops), THREADS):
            texts[at] = readers[index].read(crops[at])

    threads = [threading.Thread(target=work, args=(index,)) for index in range(THREADS)]
    for thread in threads:
        thread.start()
    start.wait()
    began = time.perf_counter()
    for thread in threads:
        thread.join()
    return texts, time.perf_counter() - began


def bench_small_threads(tiny):
    image, _ = word_page()
    lines = [{"x": 10, "y": 12 + row * 70, "width": 1260, "height": 56} for row in range(10)]
    count = THREADS if tiny else 96
    crops = [ocr.crop(image, lines[at % len(lines)]) for at in range(count)]

    sequential_reader = ocr.Small()
    sequential_reader.read(crops[0])
    start = time.perf_counter()
    expected = [sequential_reader.read(crop) for crop in crops]
    sequential_time = time.perf_counter() - start

    shared = ocr.Small()
    read_on_threads([shared] * THREADS, crops[:THREADS])  # warm, as a shared reader in use
    own = [ocr.Small() for _ in range(THREADS)]
    for reader in own:
        reader.read(crops[0])

    for name, readers in (("one shared reader", [shared] * THREADS), ("a reader per thread", own)):
        texts, threaded_time = read_on_threads(readers, crops)
        same = sum(a == b for a, b in zip(texts, expected))
        print(f"small reader, {count} reads on {THREADS} threads, {name}: one after another "
              f"{sequential_time:.2f} s, threads {threaded_time:.2f} s, ratio "
              f"{sequential_time / threaded_time:.1f}x (target >= 4), identical texts "
              f"{same}/{count}")


def bench_small_first_burst(tiny):
    image, _ = word_page()
    lines = [{"x": 10, "y": 12 + row * 70, "width": 1260, "height": 56} for row in range(10)]
    count = THREADS if tiny else 96
    crops = [ocr.crop(image, lines[at % len(lines)]) for at in range(count)]
    expected = [ocr.Small().read(crop) for crop in crops[:len(lines)]]
    ratios, firsts, seconds, same = [], [], [], True
    for _ in range(1 if tiny else 5):
        reader = ocr.Small()
        first_texts, first = read_on_threads([reader] * THREADS, crops)
        second_texts, second = read_on_threads([reader] * THREADS, crops)
        same = same and first_texts == second_texts == [expected[at % len(lines)] for at in range(count)]
        ratios.append(first / second)
        firsts.append(first)
        seconds.append(second)
    print(f"small reader, first burst of {count} reads on {THREADS} threads through a new shared reader: "
          f"{statistics.median(firsts):.2f} s, a second burst {statistics.median(seconds):.2f} s, ratio "
          f"{statistics.median(ratios):.2f}x (median of {len(ratios)}, range {min(ratios):.2f}-{max(ratios):.2f}; "
          f"target <= 1.3), identical texts {same}")


def best_of(function, argument, rounds):
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        function(argument)
        best = min(best, time.perf_counter() - start)
    return best


def bench_segment_lines(tiny):
    rng = np.random.default_rng(5)
    cases = [
        ("1,000 boxes, 50 lines x 20 words", reference.document(50, 20, rng), 50, 3),
        ("1,000 boxes, one per line",
         np.array([reference.box(rng.integers(0, 500), 30 * i, 600, 30 * i + 20)
                   for i in rng.permutation(1000)], dtype=float), 50, 3),
        ("10 boxes, 2 lines x 5 words", reference.document(2, 5, rng), 1, 2000),
    ]
    for name, group, target, rounds in cases:
        if tiny:
            rounds = 1 if rounds < 10 else 20
        assert np.array_equal(ocr.segment_lines(group), reference.segment_lines(group))
        plain = best_of(reference.segment_lines, group, rounds)
        native = best_of(ocr.segment_lines, group, rounds * 20)
        print(f"segment_lines, {name}: NumPy {plain * 1e6:.0f} us, native "
              f"{native * 1e6:.1f} us, ratio {plain / native:.0f}x (target >= {target})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tiny", action="store_true", help="each figure once, at a tiny size")
    options = parser.parse_args()
    log.enabled = False
    bench_segment_lines(options.tiny)
    bench_small(options.tiny)
    bench_small_threads(options.tiny)
    bench_small_first_burst(options.tiny)


if __name__ == "__main__":
    main()
