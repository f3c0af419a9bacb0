"""A pull killed at random moments leaves a folder that the next pull brings
exactly in line with the manifest: nothing stale, nothing half-written,
nothing outside the dataset folder touched."""
import json
import os
import random
import signal
import subprocess
import sys
import time

import pytest

from fakes.dataset_store import DatasetStore, dataset_folder, folder_files, pull_args, run_pull
from fakes.files import FileServer
from fakes.processes import package_root

FILES = 2000
KILLS = 20

CHILD = """
import sys
from fakes.dataset_store import Connector, pull_args, run_pull
from zimra.__internal.controllers.dataset import setup
setup.dataset_connector = Connector(sys.argv[1])
print("@@ready", flush=True)
installer = run_pull(setup, pull_args(), parallel_files_count=64)
print("@@done" if installer.error is None else "@@" + repr(installer.error), flush=True)
"""


def next_version(rng, files, version):
    """Some files dropped, some changed, some new."""
    changed = {}
    for name, data in files.items():
        roll = rng.random()
        if roll < 0.05:
            continue
        if roll < 0.10:
            data = rng.randbytes(rng.randint(0, 6000))
        changed[name] = data
    for number in range(rng.randint(0, 100)):
        changed[f"train/images/v{version}-{number}.jpg"] = rng.randbytes(rng.randint(1, 6000))
    return changed


def start_child(home, url):
    tests = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    env = dict(os.environ, ZIMRA_HOME=str(home),
               PYTHONPATH=os.pathsep.join([package_root(), tests]))
    child = subprocess.Popen([sys.executable, "-c", CHILD, url], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
    assert marker(child) == "ready"
    return child


def marker(child):
    """The child's next own line, past the pull's console output."""
    for line in child.stdout:
        if line.startswith("@@"):
            return line[2:].strip()
    return None


def outside_state(home, folder):
    return {name: data for name, data in folder_files(str(home)).items()
            if not os.path.join(str(home), name).startswith(folder + os.sep)}


def test_pull_killed_at_random_moments_then_pulled_again_matches_the_manifest(setup_module, home,
                                                                              monkeypatch):
    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    folder = dataset_folder(str(home))
    (home / "outside.txt").write_bytes(b"outside")
    os.makedirs(os.path.dirname(folder))
    with open(os.path.join(os.path.dirname(folder), "sibling.txt"), "wb") as file:
        file.write(b"sibling")
    outside = outside_state(home, folder)

    with FileServer(record=False) as server:
        store = DatasetStore(server)
        monkeypatch.setattr(setup_module, "dataset_connector", store.connector())
        files = {f"{split}/{kind}/{n}.{'jpg' if kind == 'images' else 'json'}": rng.randbytes(rng.randint(0, 6000))
                 for n in range(FILES // 6) for split in ("train", "valid", "test")
                 for kind in ("images", "labels")}
        files = dict(list(files.items())[:FILES])

        # One undisturbed pull measures how long a pull takes here.
        store.publish(files)
        child = start_child(home, store.manifest_url)
        started = time.monotonic()
        assert marker(child) == "done"
        duration = time.monotonic() - started
        child.wait()

        for round_number in range(KILLS):
            files = next_version(rng, files, round_number)
            store.publish(files)
            child = start_child(home, store.manifest_url)
            time.sleep(rng.uniform(0, duration))
            child.send_signal(signal.SIGKILL)
            child.wait()
            child.stdout.close()

            # The platform may move on before the next pull.
            if rng.random() < 0.5:
                files = next_version(rng, files, f"{round_number}b")
            manifest = store.publish(files)
            installer = run_pull(setup_module, pull_args())
            assert installer.error is None, f"seed {seed}, round {round_number}: {installer.error!r}"

            on_disk = folder_files(folder)
            context = f"seed {seed}, round {round_number}"
            assert set(on_disk) == set(files) | {"manifest.json", "configuration.yaml"}, context
            assert all(on_disk[name] == data for name, data in files.items()), context
            assert json.loads(on_disk["manifest.json"]) == manifest, context
            assert outside_state(home, folder) == outside, context


# The pull in a child interpreter: a manifest that ended the process would
# otherwise end the test suite.
PULL_CHILD = """
import sys
from fakes.dataset_store import Connector, pull_args, run_pull
from zimra.__internal.controllers.dataset import setup
setup.dataset_connector = Connector(sys.argv[1])
installer = run_pull(setup, pull_args())
error = installer.error
print("@@" + ("" if error is None else type(error).__name__ + ": " + str(error)), flush=True)
"""


@pytest.mark.parametrize("depth", [3, 511, 512, 513, 100_000, 1_000_000])
def test_a_manifest_nested_at_any_depth_ends_the_pull_with_one_line_naming_it(home, depth):
    folder = dataset_folder(str(home))
    with FileServer(record=False) as server:
        store = DatasetStore(server)
        manifest = store.publish({"a.txt": b"a"})
        # An array `depth` - 1 deep beside the files and classes.
        text = json.dumps(manifest)[:-1] + ', "extra": ' + "[" * (depth - 1) + "]" * (depth - 1) + "}"
        server.add("/manifest.json", text.encode())
        tests = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        env = dict(os.environ, ZIMRA_HOME=str(home), PYTHONPATH=os.pathsep.join([package_root(), tests]))
        done = subprocess.run([sys.executable, "-c", PULL_CHILD, store.manifest_url], env=env,
                              capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    outcome = [line[2:] for line in done.stdout.splitlines() if line.startswith("@@")]
    if depth > 512:
        pulled = os.path.join(folder, "pulling_manifest.json")
        assert outcome == [f"JSONFileParseError: couldn't parse json data from {pulled}: "
                           "arrays and objects nested deeper than 512 levels"]
    else:
        assert outcome == [""]
        assert folder_files(folder)["a.txt"] == b"a"
