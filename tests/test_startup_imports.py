"""What a `zimra` process loads: the help screen and a YOLO translation run
without the libraries only other commands need."""
import json
import os
import shutil

import pytest

from fakes.datasets import TRANSLATION_MARK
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


def test_the_dataset_module_brings_its_progress_bar_with_it(tmp_path):
    """Every pull and translation draws a bar: tqdm comes with the module, not
    on the event loop in the middle of the first pull."""
    code = "import sys\nfrom zimra.__internal.controllers.dataset import setup\nstatus = 0\n"
    report, _ = loaded_by(code, ZIMRA_HOME=str(tmp_path))
    assert "tqdm" in report["loaded"]
