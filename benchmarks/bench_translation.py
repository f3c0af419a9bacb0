"""Dataset translation against its floors, measured in one run.

YOLOv8 and YOLO Darknet: the whole run of what `zimra translate` does (a
fresh interpreter importing the module and translating) and the translation
alone, each against `cp -r` of the same dataset. PaddleOCR: the translation
against a plain single-threaded Python loop doing the same OpenCV decode,
crop and encode.

    .venv/bin/python benchmarks/bench_translation.py [--images 10000] [--ocr-images 2000]

Datasets come from make_dataset.py of the shared bench folder (--make-dataset
names another copy) and are kept in --workdir between runs.
"""
import argparse
import asyncio
import contextlib
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import translation_peer  # noqa: E402

RUN_COMMAND = """
import argparse, asyncio, sys
from zimra.__internal.controllers.dataset import setup
args = argparse.Namespace(input=sys.argv[1], output=sys.argv[2], format=sys.argv[3])
translator = setup.DatasetTranslator(args=args, from_cli=True)
asyncio.get_event_loop().run_until_complete(translator.translate())
sys.exit(translator.error is not None)
"""


def best_of(runs, action, prepare=lambda: None):
    times = []
    for _ in range(runs):
        prepare()
        started = time.perf_counter()
        action()
        times.append(time.perf_counter() - started)
    return min(times)


def dataset(workdir, make_dataset, name, *options):
    path = os.path.join(workdir, name)
    if not os.path.isdir(path):
        subprocess.run([sys.executable, make_dataset, path, *options], check=True,
                       stdout=subprocess.DEVNULL)
    return path


def quiet_translate(setup, source, target, label_format):
    args = argparse.Namespace(input=source, output=target, format=label_format)
    translator = setup.DatasetTranslator(args=args, from_cli=True)
    with open(os.devnull, "w") as sink, contextlib.redirect_stdout(sink), contextlib.redirect_stderr(sink):
        asyncio.get_event_loop().run_until_complete(translator.translate())
    if translator.error is not None:
        raise translator.error


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--workdir", default="/tmp/zimra-bench-translation")
    parser.add_argument("--make-dataset",
                        default=os.path.join(HERE, "..", "..", "shared", "bench", "make_dataset.py"))
    parser.add_argument("--images", type=int, default=10000)
    parser.add_argument("--ocr-images", type=int, default=2000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--tiny", action="store_true", help="each figure once, at a tiny size")
    options = parser.parse_args()
    os.makedirs(options.workdir, exist_ok=True)
    out = os.path.join(options.workdir, "out")
    clear = lambda: shutil.rmtree(out, ignore_errors=True)  # noqa: E731

    from zimra.__internal.controllers.dataset import setup

    per_split = str(-(-options.images // 3))
    pose = dataset(options.workdir, options.make_dataset, f"pose{options.images}",
                   "--per-split", per_split, "--keypoints", "17")
    copy = best_of(options.runs, lambda: subprocess.run(["cp", "-r", pose, out], check=True), clear)
    print(f"cp -r of {options.images} images with 17 keypoints: {copy:.3f} s (floor)")
    for label_format in ("yolov8", "yolo_darknet"):
        whole = best_of(options.runs, lambda: subprocess.run(
            [sys.executable, "-c", RUN_COMMAND, pose, out, label_format], check=True,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL), clear)
        alone = best_of(options.runs, lambda: quiet_translate(setup, pose, out, label_format), clear)
        clear()
        peer = best_of(1, lambda: translation_peer.to_yolo(pose, out, label_format == "yolov8"), clear)
        print(f"{label_format}: whole run {whole:.3f} s = {whole / copy:.2f}x cp -r; "
              f"translation alone {alone:.3f} s = {alone / copy:.2f}x cp -r; "
              f"plain Python {peer:.3f} s = {peer / copy:.2f}x cp -r")

    paddle_ocr(options, setup, out, clear)


def paddle_ocr(options, setup, out, clear):
    """The PaddleOCR translation against a one-thread Python/OpenCV loop, each
    the best of the same number of runs."""
    images = 8 if options.tiny else options.ocr_images
    runs = 1 if options.tiny else options.runs
    ocr = dataset(options.workdir, options.make_dataset, f"ocr{images}",
                  "--train", str(images // 2), "--test", str(images // 4),
                  "--valid", str(images - images // 2 - images // 4),
                  "--ocr", "--boxes", "10", "--size", "640x480")
    peer = best_of(runs, lambda: translation_peer.to_paddle_ocr(ocr, out, setup.english_dictionary), clear)
    alone = best_of(runs, lambda: quiet_translate(setup, ocr, out, "paddleocr"), clear)
    clear()
    print(f"paddleocr, {images} images of 640x480 with 10 text boxes, best of {runs}: plain Python loop "
          f"{peer:.3f} s, zimra {alone:.3f} s = {peer / alone:.1f}x faster ({os.cpu_count()} processors)")


if __name__ == "__main__":
    main()
