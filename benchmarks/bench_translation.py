"""Dataset translation against its floors, measured in one run.

YOLOv8 and YOLO Darknet: the whole `zimra translate` command (a fresh
interpreter running the console entry, the platform's version check
included, answered by the tests' fake platform on 127.0.0.1, in a home that
setup has stored its settings in) and the translation alone, each against
`cp -r` of the same dataset run as a process of its own, with the peak
resident memory of both processes. The command and `cp -r` run in turns,
and the ratio is the median of the rounds' own. Every timing starts with the
output folder gone and the disk written back. PaddleOCR: the translation
against a plain single-threaded Python loop doing the same OpenCV decode,
crop and encode.

    .venv/bin/python benchmarks/bench_translation.py [--images 10000] [--ocr-images 2000] [--tiny]

Datasets come from the tests' generator (tests/fakes/dataset_maker.py) and
are kept in --workdir between runs.
"""
import argparse
import asyncio
import contextlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

import translation_peer  # noqa: E402
import zimra  # noqa: E402
from fakes.dataset_maker import make_dataset  # noqa: E402

RUN_COMMAND = """
import sys
sys.argv = ["zimra", "translate", "-i", sys.argv[1], "-o", sys.argv[2], "-f", sys.argv[3]]
from zimra.__internal.console import run
sys.exit(run())
"""

# What setup leaves: the system folder and the platform's settings stored.
SET_UP = """
import os, sys
from zimra.__internal.data import config
from zimra.__internal.data.persistance import api
os.makedirs(config.get_system_folder_path(), exist_ok=True)
api.save(sys.argv[1], sys.argv[2], sys.argv[3])
"""


# GNU time reports the child's own peak: a child forked straight from this
# interpreter is charged with this interpreter's pages until it execs.
GNU_TIME = shutil.which("time", path="/usr/bin:/bin")


def run_process(argv, environment=None):
    """Runs `argv` to its end; returns (seconds, peak resident memory in MiB)."""
    report = os.path.join(tempfile.gettempdir(), f"zimra-bench-rss-{os.getpid()}")
    command = [GNU_TIME, "-f", "%M", "-o", report, *argv] if GNU_TIME else argv
    started = time.perf_counter()
    child = subprocess.Popen(command, env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    elapsed = time.perf_counter() - started
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{argv[:3]} failed with status {os.waitstatus_to_exitcode(status)}")
    peak_kib = usage.ru_maxrss
    if GNU_TIME:
        with open(report) as file:
            peak_kib = int(file.read().split()[-1])
        os.remove(report)
    return elapsed, peak_kib / 1024


def best_of(runs, action, prepare=lambda: None):
    times = []
    for _ in range(runs):
        prepare()
        started = time.perf_counter()
        action()
        times.append(time.perf_counter() - started)
    return min(times)


def dataset(workdir, name, **options):
    # The generator renames a dataset into place once whole.
    path = os.path.join(workdir, name)
    if not os.path.isdir(path):
        make_dataset(path, **options)
    return path


def quiet_translate(setup, source, target, label_format):
    args = argparse.Namespace(input=source, output=target, format=label_format)
    translator = setup.DatasetTranslator(args=args, from_cli=True)
    loop = asyncio.get_event_loop()
    with open(os.devnull, "w") as sink, contextlib.redirect_stdout(sink), contextlib.redirect_stderr(sink):
        loop.run_until_complete(translator.translate())
        # The conversion runs on worker threads; its task ends with it.
        loop.run_until_complete(asyncio.wait([translator.task]))
    if translator.error is not None:
        raise translator.error


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--workdir", default="/tmp/zimra-bench-translation")
    parser.add_argument("--images", type=int, default=10000)
    parser.add_argument("--ocr-images", type=int, default=2000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--tiny", action="store_true", help="each figure once on a few images (CI)")
    options = parser.parse_args()
    if options.tiny:
        options.images, options.ocr_images, options.runs = 60, 12, 1
    os.makedirs(options.workdir, exist_ok=True)
    out = os.path.join(options.workdir, "out")

    def clear():
        # What an earlier run left to write back, its deletion included, is
        # on disk before the next timing starts, whichever side that is.
        shutil.rmtree(out, ignore_errors=True)
        os.sync()

    from fakes.platform import FakePlatform
    from zimra.__internal.controllers.dataset import setup

    with FakePlatform() as platform:
        # The command refuses to run before setup: a home of its own, set up
        # for the fake platform, which answers with the installed versions.
        home = tempfile.mkdtemp(prefix="home-", dir=options.workdir)
        environment = dict(os.environ, ZIMRA_HOME=home)
        platform.versions.update(python_package=zimra.PACKAGE_VERSION, api="v1")
        subprocess.run([sys.executable, "-c", SET_UP, "v1", platform.url, platform.url.replace("http", "ws", 1)],
                       env=environment, check=True)
        pose = dataset(options.workdir, f"pose{options.images}", per_split=-(-options.images // 3), keypoints=17)
        formats = ("yolov8", "yolo_darknet")
        copies, wholes = [], {label_format: [] for label_format in formats}
        for _ in range(options.runs):
            clear()
            copies.append(run_process(["cp", "-r", pose, out]))
            for label_format in formats:
                clear()
                wholes[label_format].append(
                    run_process([sys.executable, "-c", RUN_COMMAND, pose, out, label_format], environment))
        shutil.rmtree(home, ignore_errors=True)
    copy = statistics.median(seconds for seconds, _ in copies)
    copy_rss = max(peak for _, peak in copies)
    print(f"cp -r of {options.images} images with 17 keypoints: {copy:.3f} s (median of {options.runs}, "
          f"{min(copies)[0]:.3f}-{max(copies)[0]:.3f}), peak RSS {copy_rss:.1f} MiB (floor)")
    for label_format in formats:
        runs = wholes[label_format]
        whole = statistics.median(seconds for seconds, _ in runs)
        whole_rss = max(peak for _, peak in runs)
        ratios = [seconds / copied for (seconds, _), (copied, _) in zip(runs, copies)]
        alone = best_of(options.runs, lambda: quiet_translate(setup, pose, out, label_format), clear)
        clear()
        peer = best_of(1, lambda: translation_peer.to_yolo(pose, out, label_format == "yolov8"), clear)
        clear()
        print(f"{label_format}: whole command {whole:.3f} s = {statistics.median(ratios):.2f}x cp -r "
              f"(median of the rounds' ratios, {min(ratios):.2f}-{max(ratios):.2f}; target <= 0.8), "
              f"peak RSS {whole_rss:.1f} MiB vs {copy_rss:.1f} MiB; "
              f"translation alone {alone:.3f} s = {alone / copy:.2f}x cp -r; "
              f"plain Python {peer:.3f} s = {peer / copy:.2f}x cp -r")

    paddle_ocr(options, setup, out, clear)


def paddle_ocr(options, setup, out, clear):
    """The PaddleOCR translation against a one-thread Python/OpenCV loop, each
    the best of the same number of runs."""
    images = 8 if options.tiny else options.ocr_images
    runs = 1 if options.tiny else options.runs
    ocr = dataset(options.workdir, f"ocr{images}", train=images // 2, test=images // 4,
                  valid=images - images // 2 - images // 4, ocr=True, boxes=10, size=(640, 480))
    peer = best_of(runs, lambda: translation_peer.to_paddle_ocr(ocr, out, setup.english_dictionary), clear)
    alone = best_of(runs, lambda: quiet_translate(setup, ocr, out, "paddleocr"), clear)
    clear()
    print(f"paddleocr, {images} images of 640x480 with 10 text boxes, best of {runs}: plain Python loop "
          f"{peer:.3f} s, zimra {alone:.3f} s = {peer / alone:.1f}x faster ({os.cpu_count()} processors)")


if __name__ == "__main__":
    main()
