"""What a `zimra` process loads: the help screen and a YOLO translation run
without the libraries only other commands need."""
import json
import os
import shutil

import pytest

from fakes.datasets import TRANSLATION_MARK, pulled_dataset
from fakes.processes import run_python

TESTS = os.path.dirname(os.path.abspath(__file__))
EXAMPLE = os.path.join(os.path.dirname(TESTS), "examples", "dataset")

REPORT = """
import json
print(json.dumps({"status": status, "loaded": sorted(name for name in HEAVY if name in sys.modules)}))
"""
HEAVY = ["sqlalchemy", "cv2", "numpy", "torch", "GPUtil", "httpx", "requests", "docker", "socketio",
         "engineio", "psutil", "cpuinfo", "shutup", "distutils", "yaml", "tqdm", "imagesize"]

HELP = """
import sys
sys.argv = ["zimra", "--help"]
from zimra.__internal.console import run
status = run()
"""

TRANSLATE = """
import os, sys
sys.path.insert(0, {tests!r})
from fakes.platform import FakePlatform
from zimra.__internal.connectors import config
from zimra.__internal.data import config as data_config
from zimra.__internal.console import run
with FakePlatform() as platform:
    config.API_BASE_URL = platform.url
    config.VERSION = platform.versions["api"]
    os.makedirs(data_config.get_system_folder_path())
    sys.argv = ["zimra", "translate", "-i", {source!r}, "-o", {target!r}, "-f", "yolov8"]
    status = run()
"""


def loaded_by(code, **environment):
    done = run_python(code + f"HEAVY = {HEAVY!r}\n" + REPORT, **environment)
    return json.loads(done.stdout.splitlines()[-1]), done


def test_the_help_screen_loads_none_of_the_heavy_libraries(tmp_path):
    report, done = loaded_by(HELP, ZIMRA_HOME=str(tmp_path))
    assert report["status"] == 0 and "translate" in done.stdout
    # shutup too: the help screen runs no command, and warnings are silenced
    # by the standard library's filter until one is dispatched.
    assert report["loaded"] == []


def test_a_yolo_translation_loads_only_what_its_layout_needs(tmp_path):
    source = tmp_path / "dataset"
    shutil.copytree(EXAMPLE, source)
    target = tmp_path / "out"
    code = TRANSLATE.format(tests=TESTS, source=str(source), target=str(target))
    report, _ = loaded_by(code, ZIMRA_HOME=str(tmp_path / "home"))
    assert report["status"] == 0
    assert sorted(os.listdir(target)) == [TRANSLATION_MARK, "configuration.yaml", "test", "train", "valid"]
    # PyYAML writes the configuration, tqdm shows the progress; imagesize is
    # for layouts that need image sizes.
    assert set(report["loaded"]) <= {"shutup", "yaml", "tqdm", "imagesize"}


def test_the_translate_path_leaves_its_bar_and_yaml_for_later(tmp_path):
    code = "import sys\nfrom zimra.__internal.controllers.dataset import setup\nstatus = 0\n"
    report, _ = loaded_by(code, ZIMRA_HOME=str(tmp_path))
    assert report["loaded"] == []


# Notes on which thread tqdm and PyYAML come in: a finder ahead of the usual
# ones sees every import first.
WATCHED = """
import argparse, asyncio, json, os, sys, threading
sys.path.insert(0, {tests!r})

class Watch:
    threads = {{}}

    def find_spec(self, name, path=None, target=None):
        if name in ("tqdm", "yaml"):
            on_loop = threading.current_thread() is threading.main_thread()
            self.threads.setdefault(name, "loop" if on_loop else "worker")
        return None

sys.meta_path.insert(0, Watch())
from zimra.__internal.controllers.dataset import setup
{run}
print(json.dumps(Watch.threads))
"""

TRANSLATION = """
args = argparse.Namespace(input={source!r}, output={target!r}, format={label_format!r})
translator = setup.DatasetTranslator(args=args, from_cli=True)
loop = asyncio.get_event_loop()
loop.run_until_complete(translator.translate())
loop.run_until_complete(translator.task)
assert translator.error is None, translator.error
"""

PULL = """
from fakes.dataset_store import DatasetStore, pull_args, run_pull
from fakes.files import FileServer
with FileServer() as server:
    store = DatasetStore(server)
    store.publish({"train/images/a.png": b"pixels"})
    setup.dataset_connector = store.connector()
    installer = run_pull(setup, pull_args())
    assert installer.error is None, installer.error
"""

OCR_LABEL = [{"text": "ab", "x": 1, "y": 1, "width": 6, "height": 4}]
BOX_LABEL = [{"class_id": 5, "x": 0, "y": 0, "width": 10, "height": 10, "keypoints": []}]


@pytest.mark.parametrize("work, label, imported", [
    ("yolov8", BOX_LABEL, {"tqdm": "worker", "yaml": "worker"}),
    ("yolo_darknet", BOX_LABEL, {"tqdm": "worker", "yaml": "worker"}),
    ("paddleocr", OCR_LABEL, {"tqdm": "worker"}),
    ("pull", None, {"tqdm": "worker", "yaml": "worker"}),
])
def test_a_run_imports_its_bar_and_yaml_off_the_loop(tmp_path, work, label, imported):
    """tqdm reads its package metadata as it comes in: on the event loop, in
    an agent's session, that would hold every other task meanwhile."""
    if work == "pull":
        run = PULL
    else:
        source = pulled_dataset(tmp_path / "in", images={"train/x.png": (10, 10)}, labels={"train/x": label})
        run = TRANSLATION.format(source=source, target=str(tmp_path / "out"), label_format=work)
    done = run_python(WATCHED.format(tests=TESTS, run=run), ZIMRA_HOME=str(tmp_path / "home"), GCLOUD_VM_NAME=None)
    assert json.loads(done.stdout.splitlines()[-1]) == imported


# The bar's library held back until the first converted file is in the
# output: a run that waits for the library before its work never gets there.
HELD_BACK = """
import argparse, asyncio, glob, json, os, sys, threading, time
source, out = {source!r}, {target!r}

def converted():
    pattern = os.path.join(os.path.dirname(out), "*", "train", "**")
    return any(os.path.isfile(path) for path in glob.glob(pattern, recursive=True, include_hidden=True))


class HoldBack:
    seen = None

    def find_spec(self, name, path=None, target=None):
        if name == "tqdm" and HoldBack.seen is None:
            deadline = time.monotonic() + 30
            while not converted():
                if time.monotonic() > deadline:
                    HoldBack.seen = False
                    return None
                time.sleep(0.01)
            HoldBack.seen = True
        return None

sys.meta_path.insert(0, HoldBack())
from zimra.__internal.controllers.dataset import setup
""" + TRANSLATION + """
print(json.dumps(HoldBack.seen))
"""


@pytest.mark.parametrize("label_format", ["yolov8", "paddleocr"])
def test_a_translation_starts_its_work_before_the_bar_library_is_in(tmp_path, label_format):
    label = OCR_LABEL if label_format == "paddleocr" else BOX_LABEL
    source = pulled_dataset(tmp_path / "in", images={"train/x.png": (10, 10)}, labels={"train/x": label})
    target = tmp_path / "work" / "out"
    target.parent.mkdir()
    code = HELD_BACK.format(source=source, target=str(target), label_format=label_format)
    done = run_python(code, ZIMRA_HOME=str(tmp_path / "home"), GCLOUD_VM_NAME=None)
    assert json.loads(done.stdout.splitlines()[-1]) is True
    assert "100%" in done.stderr
