"""The `zimra` command in a child process: exit statuses, Ctrl-C, and the
README's walk-through against the fake platform."""
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import textwrap
import time

import pytest

from fakes import databases
from fakes.dataset_maker import make_dataset
from fakes.datasets import TRANSLATION_MARK, earlier_output, tree
from fakes.held_translation import HeldTranslation
from fakes.machine_socket import MachineSocket
from fakes.platform import FakePlatform, Reply
from fakes.processes import package_root, run_python

HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.path.join(HERE, "fakes", "zimra_command.py")
EXAMPLE_DATASET = os.path.join(os.path.dirname(HERE), "examples", "dataset")
# The first label of examples/dataset/train/labels/000001.json (class 101,
# the second class of its manifest; top-left corner 12.31, 13.6, size
# 18.59 x 7.61 in a 32 x 24 image) as a YOLO line: class index, then centre
# and size as fractions of the image.
FIRST_YOLO_LABEL = [1, (12.31 + 18.59 / 2) / 32, (13.6 + 7.61 / 2) / 24, 18.59 / 32, 7.61 / 24]
STOP_FRAME = {"namespace": "INFERENCE_SESSION", "channel_name": "ch-1",
              "content": {"command": "STOP", "args": None}}
NO_SESSION = {"namespace": "NOTIFICATION", "channel_name": "ch-1",
              "data": {"type": "ERROR", "message": "no session is running currently."}}


def plain(text):
    return re.sub("\x1b\\[[0-9;]*m", "", text)


@pytest.fixture
def computer(tmp_path, closed_port):
    home = tmp_path / "home"
    home.mkdir()
    # Nothing may reach the addresses that setup stores.
    closed = f"127.0.0.1:{closed_port}"
    return dict(os.environ, PYTHONPATH=package_root(), ZIMRA_HOME=str(home), HOME=str(home),
                PYTHONUNBUFFERED="1", ZIMRA_TEST_API_BASE_URL=f"http://{closed}",
                ZIMRA_TEST_WS_API_BASE_URL=f"ws://{closed}/ws")


def zimra(environment, *argv, input=None, cwd=None):
    done = subprocess.run([sys.executable, RUNNER, *argv], env=environment, capture_output=True,
                          text=True, timeout=120, input=input, cwd=cwd)
    done.stdout = plain(done.stdout)
    assert "Traceback" not in done.stderr, done.stderr
    return done


def wait_for(condition, what, timeout=60):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, f"no {what} in time"
        time.sleep(0.02)


def serve_until_ctrl_c(environment, socket, *argv):
    """Runs zimra with `argv` until the agent has connected to `socket` and
    answered a STOP with no session running, then presses Ctrl-C."""
    child = subprocess.Popen([sys.executable, RUNNER, *argv], env=environment, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        wait_for(lambda: socket.connections == 1 or child.poll() is not None, "connection")
        if child.poll() is None:
            socket.send(STOP_FRAME)
            wait_for(lambda: socket.messages or child.poll() is not None, "answer")
            child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
    return subprocess.CompletedProcess(child.args, child.returncode, plain(out), err)


def test_importing_the_command_line_silences_warnings():
    done = run_python("import warnings\nfrom zimra.__internal import cli\nwarnings.warn('loud')")
    assert done.stderr == ""


def test_a_dispatched_command_runs_with_shutups_silence_and_the_filters_it_had():
    done = run_python(textwrap.dedent("""
        import json, sys, warnings
        before, original = list(warnings.filters), warnings.warn
        from zimra.__internal import cli
        seen = {}

        def setup(args):
            import shutup
            warnings.warn("loud")
            seen.update(muted=shutup.are_warnings_muted(), filters=warnings.filters == before)

        cli.setup = setup
        for _ in range(2):
            sys.argv = ["zimra", "setup", "-v", "v1"]
            cli.main()
        # A second dispatch does not make shutup lose the real warn.
        sys.modules["shutup"].jk()
        seen["restored"] = warnings.warn is original
        print(json.dumps(seen))
        """))
    assert json.loads(done.stdout.splitlines()[-1]) == {"muted": True, "filters": True, "restored": True}
    assert done.stderr == ""


EXIT_REPORT = """
import atexit, gc, json, sys
from zimra.__internal.console import run

def report():
    # Registered before the console's own hook, so it runs after it: what
    # the interpreter's finalization is left with.
    print(json.dumps({"frozen": gc.get_freeze_count(), "tracked": len(gc.get_objects())}))

atexit.register(report)
sys.argv = ["zimra", "--help"]
sys.exit(run())
"""


def test_the_collector_has_little_left_to_walk_when_the_interpreter_finalizes(tmp_path):
    done = run_python(EXIT_REPORT, ZIMRA_HOME=str(tmp_path))
    report = json.loads(done.stdout.splitlines()[-1])
    # What the command loaded is set aside: the finalization's collections
    # walk only what the exit hooks made since.
    assert report["frozen"] > 10 * report["tracked"], report


LEFT_GARBAGE = """
import sys
from zimra.__internal import cli
from zimra.__internal.console import run

class Held:
    def __del__(self):
        sys.stdout.write("finalized\\n")

def setup(args):
    held = Held()
    held.itself = held  # only the collector can free it

cli.setup = setup
sys.argv = ["zimra", "setup", "-v", "v1"]
sys.exit(run())
"""


def test_garbage_a_command_leaves_is_still_finalized_at_exit(tmp_path):
    done = run_python(LEFT_GARBAGE, ZIMRA_HOME=str(tmp_path))
    assert done.stdout.splitlines()[-1:] == ["finalized"]


def test_the_console_command_is_installed_and_shows_the_help_screen(computer):
    command = os.path.join(os.path.dirname(sys.executable), "zimra")
    if not os.path.exists(command):
        pytest.skip("zimra is not installed in this interpreter's environment")
    done = subprocess.run([command, "--help"], env=computer, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and done.stdout.startswith("\n Zimra CLI\n")


def test_the_readme_walk_through_against_the_platform(computer, tmp_path):
    with FakePlatform() as platform:
        computer["ZIMRA_TEST_API_BASE_URL"] = platform.url

        done = zimra(computer, "setup", "--version", "v1.0", input="1\n")
        assert done.returncode == 0, done.stdout
        assert "setting up object-detection subfield..." in done.stdout
        assert "pip install scipy==" in done.stdout and platform.requests == []

        done = zimra(computer, "login", "-u", "ada", "-p", "secret")
        assert done.returncode == 0 and "login succeeded" in done.stdout
        assert "secret" not in done.stdout + done.stderr

        output = tmp_path / "yolo"
        done = zimra(computer, "translate", "-i", EXAMPLE_DATASET, "-o", str(output), "-f", "yolo_darknet")
        assert done.returncode == 0, done.stdout
        assert "dataset translated successfully" in done.stdout
        assert (output / "configuration.yaml").is_file()
        assert sorted(os.listdir(output / "train" / "labels")) == ["000001.txt", "000002.txt"]
        first = (output / "train" / "labels" / "000001.txt").read_text().splitlines()[0].split()
        assert int(first[0]) == FIRST_YOLO_LABEL[0]
        assert [float(v) for v in first[1:]] == pytest.approx(FIRST_YOLO_LABEL[1:], abs=1e-4)
        # The same command again replaces what the first one wrote.
        (output / "train" / "labels" / "stale.txt").write_text("0 0.5 0.5 1 1")
        done = zimra(computer, "translate", "-i", EXAMPLE_DATASET, "-o", str(output), "-f", "yolo_darknet")
        assert done.returncode == 0 and "dataset translated successfully" in done.stdout, done.stdout
        assert sorted(os.listdir(output / "train" / "labels")) == ["000001.txt", "000002.txt"]
        assert (output / TRANSLATION_MARK).is_file()

        with MachineSocket(token=platform.token) as socket:
            computer["ZIMRA_TEST_WS_API_BASE_URL"] = f"ws://127.0.0.1:{socket.port}"
            done = serve_until_ctrl_c(computer, socket, "connect", "--project-key", "proj")
        assert "Traceback" not in done.stderr, done.stderr
        [(uuid, machine)] = platform.machines.items()
        assert machine["project_key"] == "proj"
        assert machine["specifications"]["public_ip"] == "192.0.2.10"
        lines = done.stdout.splitlines()
        assert f"this computer is machine {uuid} of project proj" in lines[0]
        dated = [re.sub(r"^\[[0-9: -]+\] \[zimra\] ", "", line) for line in lines[1:]]
        assert dated == ["connecting machine...", "connected", "ERROR: no session is running currently.",
                         "disconnected"], done.stdout
        # The agent ran under the new id with the stored token, answered the
        # platform, and never showed the token.
        assert socket.paths == [f"/machines/{uuid}/"] and socket.refused == 0
        assert socket.messages == [NO_SESSION]
        assert platform.token not in done.stdout + done.stderr
        assert done.returncode == 130, done.stdout + done.stderr

        done = zimra(computer, "ls", "machines", "--project-key", "proj")
        assert done.returncode == 0 and uuid in done.stdout


@pytest.mark.parametrize("argv, status, line", [
    (["logout"], 1, "please run the zimra setup before running this command"),
    (["translate", "-i", "missing", "-o", "{tmp}/out", "-f", "yolov8"], 1, "dataset translation failed"),
    (["remove"], 1, "Usage: zimra remove"),
    (["ls"], 0, "no algorithms installed"),
])
def test_exit_status_tells_how_the_command_ended(computer, tmp_path, argv, status, line):
    with FakePlatform() as platform:
        computer["ZIMRA_TEST_API_BASE_URL"] = platform.url
        platform.versions["api"] = "v1"  # the version of a computer never set up
        if argv != ["logout"]:
            os.makedirs(os.path.join(computer["ZIMRA_HOME"], ".zimra"))
        done = zimra(computer, *[a.format(tmp=tmp_path) for a in argv])
    assert done.returncode == status and line in done.stdout


def with_closed_output(environment, argv, closed):
    """Runs zimra with the streams named in `closed` writing into a pipe
    whose reader has already gone; returns the status and what the other
    streams got."""
    read, write = os.pipe()
    os.close(read)
    streams = {name: write if name in closed else subprocess.PIPE for name in ("stdout", "stderr")}
    try:
        done = subprocess.run([sys.executable, RUNNER, *argv], env=environment, timeout=120, **streams)
    finally:
        os.close(write)
    return done.returncode, done.stdout or b"", done.stderr or b""


@pytest.mark.parametrize("closed", [("stdout",), ("stdout", "stderr")])
@pytest.mark.parametrize("buffered", [False, True], ids=["unbuffered", "buffered"])
@pytest.mark.parametrize("argv", [["--help"], ["logout"], ["translate", "-i", EXAMPLE_DATASET, "-o", "{tmp}/out",
                                                             "-f", "yolov8"]])
def test_a_closed_output_pipe_ends_the_command_quietly_with_status_141(computer, tmp_path, argv, closed, buffered):
    if buffered:
        del computer["PYTHONUNBUFFERED"]
    with FakePlatform() as platform:
        computer["ZIMRA_TEST_API_BASE_URL"] = platform.url
        platform.versions["api"] = "v1"
        if argv[0] == "translate":
            os.makedirs(os.path.join(computer["ZIMRA_HOME"], ".zimra"))
        # logout, before setup: its one error line may still be buffered at exit.
        assert with_closed_output(computer, [a.format(tmp=tmp_path) for a in argv], closed) == (141, b"", b"")


def full_disk_file(folder, mount):
    """A file on a file system with no room left."""
    mount(folder, "tmpfs", size="64k")
    log = os.path.join(folder, "log.txt")
    open(log, "w").close()
    with open(os.path.join(folder, "filler"), "wb", buffering=0) as filler:
        try:
            while True:
                filler.write(bytes(4096))
        except OSError:
            pass
    return log


@pytest.mark.parametrize("output", ["/dev/full", "a file on a full disk"])
@pytest.mark.parametrize("buffered", [False, True], ids=["unbuffered", "buffered"])
@pytest.mark.parametrize("argv", [["--help"], ["logout"], ["translate", "-i", EXAMPLE_DATASET, "-o", "{tmp}/out",
                                                             "-f", "yolov8"]])
def test_an_output_that_cannot_be_written_ends_the_command_with_one_line_and_status_1(computer, tmp_path, mount, argv,
                                                                                     buffered, output):
    if output == "/dev/full" and not os.path.exists(output):
        pytest.skip("no /dev/full here")
    if output != "/dev/full":
        output = full_disk_file(tmp_path / "small", mount)
    if buffered:
        del computer["PYTHONUNBUFFERED"]
    previous = earlier_output(tmp_path / "out", {"train/labels/x.txt": "0 0.5 0.5 1 1"})
    before = tree(previous)
    with FakePlatform() as platform, open(output, "a") as full:
        computer["ZIMRA_TEST_API_BASE_URL"] = platform.url
        platform.versions["api"] = "v1"
        if argv[0] == "translate":
            os.makedirs(os.path.join(computer["ZIMRA_HOME"], ".zimra"))
        done = subprocess.run([sys.executable, RUNNER, *[a.format(tmp=tmp_path) for a in argv]], env=computer,
                              stdout=full, stderr=subprocess.PIPE, text=True, timeout=120)
    assert (done.returncode, done.stderr) == (
        1, "[zimra] ERROR: couldn't write the standard output: No space left on device\n")
    # A translation that can't tell what it does is abandoned whole.
    assert tree(previous) == before and set(os.listdir(tmp_path)) - {"small"} == {"home", "out"}


def test_only_a_pipe_whose_reader_has_gone_counts_as_closed_output(tmp_path):
    from zimra.__internal import outcome

    read, write = os.pipe()
    with open(write, "w") as pipe, open(tmp_path / "file", "w") as file:
        assert not outcome.reader_gone(pipe) and not outcome.reader_gone(file)
        os.close(read)
        assert outcome.reader_gone(pipe)
    assert not outcome.reader_gone(object())


def test_a_version_mismatch_ends_with_status_1(computer):
    with FakePlatform() as platform:
        computer["ZIMRA_TEST_API_BASE_URL"] = platform.url
        platform.script("GET", "/versions/", Reply(200, {"on_maintenance": True, "python_package": "1.0.0",
                                                         "api": "v1"}))
        done = zimra(computer, "ls")
    assert done.returncode == 1 and "we are currently upgrading Zimra" in done.stdout


@pytest.mark.parametrize("kind", databases.KINDS)
def test_a_damaged_database_is_named_in_one_line_until_setup_keeps_it_aside(computer, kind):
    # The stored platform address is read from the database itself.
    environment = {name: value for name, value in computer.items() if not name.startswith("ZIMRA_TEST_")}
    folder = os.path.join(computer["ZIMRA_HOME"], ".config", "zimra")
    path = os.path.join(folder, "zimra.db")
    content = databases.damage(path, kind)
    for argv in (["ls"], ["ps"], ["login", "-u", "ada", "-p", "secret"]):
        done = zimra(environment, *argv)
        assert (done.returncode, done.stdout, done.stderr) == (
            1, f"[zimra] ERROR: the local database {path} is damaged: run `zimra setup` to keep it aside "
               f"and start a new one (you will need to log in again)\n", ""), argv

    done = zimra(environment, "setup", "--version", "v2", "--subfield", "none")

    assert done.returncode == 0, done.stdout
    [aside] = [name for name in os.listdir(folder) if name != "zimra.db"]
    assert re.fullmatch(r"zimra\.db\.damaged-\d{8}-\d{6}", aside)
    with open(os.path.join(folder, aside), "rb") as file:
        assert file.read() == content
    assert f"it is kept as {os.path.join(folder, aside)}" in done.stdout
    connection = sqlite3.connect(path)
    try:
        assert connection.execute("SELECT version FROM api_settings").fetchall() == [("v2",)]
    finally:
        connection.close()


def test_ctrl_c_while_waiting_for_the_platform_ends_with_status_130(computer, closed_port):
    address = f"http://127.0.0.1:{closed_port}"
    computer["ZIMRA_TEST_API_BASE_URL"] = address
    child = subprocess.Popen([sys.executable, RUNNER, "ls"], env=computer, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert f"couldn't reach the platform at {address}" in child.stdout.readline()
        assert "Retrying in 5 seconds" in child.stdout.readline()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
    finally:
        child.kill()
    assert child.returncode == 130 and "Traceback" not in err


@pytest.mark.parametrize("stop, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGHUP, 129)],
                         ids=["Ctrl-C", "SIGTERM", "SIGHUP"])
def test_a_stop_while_the_agent_is_still_connecting_cancels_the_command_with_its_status(computer, stop, status):
    # The machine WebSocket of the computer fixture is a closed port.
    with FakePlatform() as platform:
        computer["ZIMRA_TEST_API_BASE_URL"] = platform.url
        platform.versions["api"] = "v1"
        os.makedirs(os.path.join(computer["ZIMRA_HOME"], ".zimra"))
        assert zimra(computer, "login", "-u", "ada", "-p", "secret").returncode == 0
        child = subprocess.Popen([sys.executable, RUNNER, "connect", "--project-key", "proj"], env=computer,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            seen = []
            for line in child.stdout:
                seen.append(plain(line))
                if "machine connection error at ws://" in line:
                    break
            child.send_signal(stop)
            out, err = child.communicate(timeout=30)
        finally:
            child.kill()
    assert "Traceback" not in err, err
    assert child.returncode == status and plain(out).splitlines()[-1].endswith("command cancelled"), seen + [out]
    assert len(platform.machines) == 1


def test_connect_with_a_token_the_platform_refuses_ends_with_status_1_and_says_to_log_in_again(computer):
    with FakePlatform() as platform, MachineSocket(token="a-newer-token") as socket:
        computer["ZIMRA_TEST_API_BASE_URL"] = platform.url
        computer["ZIMRA_TEST_WS_API_BASE_URL"] = f"ws://127.0.0.1:{socket.port}"
        platform.versions["api"] = "v1"
        os.makedirs(os.path.join(computer["ZIMRA_HOME"], ".zimra"))
        assert zimra(computer, "login", "-u", "ada", "-p", "secret").returncode == 0
        # Retried every 5 seconds for ever, it would outlast this.
        done = subprocess.run([sys.executable, RUNNER, "connect", "--project-key", "proj"], env=computer,
                              capture_output=True, text=True, timeout=60)
    assert "Traceback" not in done.stderr, done.stderr
    assert done.returncode == 1, done.stdout
    last = plain(done.stdout).splitlines()[-1]
    assert last == ("[zimra] ERROR: the platform refused the saved token: log in again "
                    "(zimra logout, then zimra login)")
    assert socket.refused == 1 and "machine connection error" not in done.stdout


def test_an_algorithm_is_installed_listed_and_removed(computer):
    import io
    import zipfile

    code = io.BytesIO()
    with zipfile.ZipFile(code, "w") as archive:
        archive.writestr("train.py", "")
    with FakePlatform() as platform:
        computer["ZIMRA_TEST_API_BASE_URL"] = platform.url
        platform.versions["api"] = "v1"
        platform.add_algorithm("net", code=code.getvalue(), weights={"best": b"weights"})
        os.makedirs(os.path.join(computer["ZIMRA_HOME"], ".zimra"))
        assert zimra(computer, "login", "-u", "ada", "-p", "secret").returncode == 0

        done = zimra(computer, "install", "net", "-w", "best")
        assert done.returncode == 0 and "net installed successfully" in done.stdout
        folder = os.path.join(computer["ZIMRA_HOME"], ".zimra", "computer-vision", "object-detection",
                              "algorithms", "net")
        assert os.path.isfile(os.path.join(folder, "weights", "best"))
        assert "net" in zimra(computer, "ls").stdout.split()

        assert zimra(computer, "install", "ghost").returncode == 1
        assert zimra(computer, "remove", "net").returncode == 0
        assert not os.path.exists(folder)


# -- translate, refused ------------------------------------------------------

NOT_A_TRANSLATION = "is not empty and no translation wrote it: remove it or choose another folder " \
                    "(a translation replaces its output whole)"


@pytest.mark.parametrize("case", ["documents", "own dataset", "mount point", "input is a file", "empty input",
                                  "held output"])
def test_a_refused_translation_is_one_line_with_status_1_and_keeps_the_folder_byte_for_byte(
        translating_computer, tmp_path, mount, case):
    home = translating_computer["HOME"]
    source, output, shown = EXAMPLE_DATASET, os.path.join(home, "Documents"), "~/Documents"
    held = None
    if case == "documents":
        os.makedirs(os.path.join(output, "photos"))
        with open(os.path.join(output, "letter.txt"), "w") as file:
            file.write("Dear Ada,\n")
        with open(os.path.join(output, "photos", "cat.jpg"), "wb") as file:
            file.write(bytes(range(256)))
        line = f"the output folder {shown} {NOT_A_TRANSLATION}"
    elif case == "own dataset":
        output = shown = str(tmp_path / "mine")
        shutil.copytree(EXAMPLE_DATASET, os.path.join(output, "train-copy"))
        os.makedirs(os.path.join(output, "train", "labels"))
        line = f"the output folder {shown} {NOT_A_TRANSLATION}"
    elif case == "mount point":
        output = shown = str(tmp_path / "mnt")
        mount(output, "tmpfs")
        earlier_output(output, {"train/labels/x.txt": "0 0.5 0.5 1 1"})
        line = f"the output folder {shown} is a mount point, which can't be replaced: choose a folder inside it"
    else:
        output = shown = str(earlier_output(tmp_path / "out", {"train/labels/x.txt": "0 0.5 0.5 1 1"}))
        if case == "input is a file":
            source = str(tmp_path / "dataset.zip")
            with open(source, "wb") as file:
                file.write(b"PK")
            line = f"dataset translation failed: the input folder {source} is not a folder"
        elif case == "empty input":
            source = str(tmp_path / "empty")
            os.mkdir(source)
            line = f"dataset translation failed: the input folder {source} is empty: there is nothing to translate"
        else:
            held = HeldTranslation(EXAMPLE_DATASET, output)
            assert held.state == "converting"
            line = (f"dataset translation failed: the output folder {shown} is being written by another "
                    "translation: wait for it to end or choose another folder")
    before = tree(output), sorted(os.listdir(os.path.dirname(output)))
    try:
        done = zimra(translating_computer, "translate", "-i", source, "-o", shown, "-f", "yolov8", cwd=tmp_path)
        assert (done.returncode, done.stdout, done.stderr) == (1, f"[zimra] ERROR: {line}\n", "")
        assert (tree(output), sorted(os.listdir(os.path.dirname(output)))) == before
        assert not os.path.exists(tmp_path / "~")
    finally:
        if held is not None:
            assert held.finish() == "done"


# -- translate, stopped from outside ------------------------------------------

@pytest.fixture(scope="module")
def big_dataset(tmp_path_factory):
    """A dataset whose translation lasts long enough to be stopped midway."""
    return make_dataset(tmp_path_factory.mktemp("big") / "dataset", per_split=2000, keypoints=17).path


def staging_folders(folder):
    return sorted(name for name in os.listdir(folder) if name.startswith(".out.translating-"))


def start_translation(computer, dataset, output):
    """Starts `zimra translate` and returns it once its staging folder exists."""
    child = subprocess.Popen([sys.executable, RUNNER, "translate", "-i", dataset, "-o", str(output), "-f", "yolov8"],
                             env=computer, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        def labelling():
            return any(os.path.isdir(output.parent / name / "train" / "labels")
                       for name in staging_folders(output.parent))

        # Polled closely: the whole translation takes well under a second.
        deadline = time.monotonic() + 60
        while not (labelling() or child.poll() is not None):
            assert time.monotonic() < deadline, "waited in vain for the staging folder"
            time.sleep(0.001)
    except BaseException:
        child.kill()
        raise
    assert child.poll() is None, child.communicate()
    return child


@pytest.fixture
def translating_computer(computer):
    with FakePlatform() as platform:
        computer["ZIMRA_TEST_API_BASE_URL"] = platform.url
        platform.versions["api"] = "v1"
        os.makedirs(os.path.join(computer["ZIMRA_HOME"], ".zimra"))
        yield computer


@pytest.mark.parametrize("stop, status", [(signal.SIGTERM, 143), (signal.SIGHUP, 129), (signal.SIGINT, 130)])
def test_a_stopped_translation_keeps_the_previous_output_and_removes_its_staging(translating_computer, big_dataset,
                                                                                 tmp_path, stop, status):
    output = earlier_output(tmp_path / "out", {"train/labels/earlier.txt": "0 0.5 0.5 1.0 1.0"})
    before = tree(output)
    child = start_translation(translating_computer, big_dataset, output)
    child.send_signal(stop)
    out, err = child.communicate(timeout=60)
    assert "Traceback" not in err, err
    assert child.returncode == status, out
    assert "dataset translation cancelled" in plain(out)
    assert tree(output) == before
    assert staging_folders(tmp_path) == []


def test_the_next_translation_removes_the_staging_a_killed_run_left(translating_computer, big_dataset, tmp_path):
    import fcntl

    output = tmp_path / "out"
    child = start_translation(translating_computer, big_dataset, output)
    child.kill()
    child.communicate(timeout=60)
    [abandoned] = staging_folders(tmp_path)
    assert os.path.exists(tmp_path / ".out.translation-lock")
    # One that a live run holds stays.
    held = tmp_path / ".out.translating-0123456789ab"
    held.mkdir()
    lock = os.open(held, os.O_RDONLY)
    try:
        fcntl.flock(lock, fcntl.LOCK_EX)
        done = zimra(translating_computer, "translate", "-i", big_dataset, "-o", str(output), "-f", "yolo_darknet")
    finally:
        os.close(lock)
    assert done.returncode == 0, done.stdout
    assert staging_folders(tmp_path) == [held.name]
    assert not os.path.exists(tmp_path / ".out.translation-lock")
    assert len(os.listdir(output / "train" / "labels")) == 2000


def test_a_translation_replacing_a_large_output_ends_with_its_work_and_the_removal_goes_on_behind_it(
        translating_computer, tmp_path):
    output = earlier_output(tmp_path / "out", {f"train/labels/{n}.txt": "0 0.5 0.5 1.0 1.0" for n in range(2000)})
    # Slowed down, the removal of the previous output takes at least
    # 2,000 x 5 ms = 10 s; the command ends well before.
    computer = dict(translating_computer, ZIMRA_TEST_OUTPUT_FAULTS="pace=5")
    child = subprocess.Popen([sys.executable, RUNNER, "translate", "-i", EXAMPLE_DATASET, "-o", str(output), "-f",
                              "yolo_darknet"], env=computer, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines, succeeded = [], None
    # The pipe ends with the command: the removal holds neither of its pipes.
    for line in child.stdout:
        lines.append(plain(line).rstrip("\n"))
        if "dataset translated successfully" in line:
            succeeded = time.monotonic()
    ended = time.monotonic()
    assert "Traceback" not in child.stderr.read() and child.wait(timeout=60) == 0, lines
    assert succeeded is not None and ended - succeeded < 5, lines
    [aside] = [name for name in os.listdir(tmp_path) if name.startswith(".out.")]
    assert f"[zimra] the previous content of the output folder {output} is being removed in the background: " \
           f"{tmp_path / aside}" in lines
    assert len(os.listdir(output / "train" / "labels")) == 2

    # Another translation into the same output meanwhile is not held up.
    done = zimra(translating_computer, "translate", "-i", EXAMPLE_DATASET, "-o", str(output), "-f", "yolov8")
    assert done.returncode == 0 and "dataset translated successfully" in done.stdout, done.stdout
    deadline = time.monotonic() + 120
    while sorted(os.listdir(tmp_path)) != ["home", "out"]:
        assert time.monotonic() < deadline, os.listdir(tmp_path)
        time.sleep(0.1)
    # The second one's output, in the YOLOv8 layout.
    assert TRANSLATION_MARK in tree(output) and os.path.isdir(output / "train" / "labels")
    assert "flip_idx" in (output / "configuration.yaml").read_text()


# -- translate, where OUT can't be -------------------------------------------

@pytest.mark.parametrize("cwd, shown, what", [
    ("out", ".", "the current folder"),
    ("out", "../out/", "the current folder"),
    ("out", "{tmp}/out", "the current folder"),
    ("out/train/labels", "../..", "a folder that contains the current folder"),
])
def test_an_output_the_shell_stands_in_is_refused_in_one_line_and_kept(translating_computer, tmp_path, cwd, shown,
                                                                       what):
    output = earlier_output(tmp_path / "out", {"train/labels/x.txt": "0 0.5 0.5 1 1"})
    before = tree(output), sorted(os.listdir(tmp_path))
    shown = shown.format(tmp=tmp_path)
    done = zimra(translating_computer, "translate", "-i", EXAMPLE_DATASET, "-o", shown, "-f", "yolov8",
                 cwd=tmp_path / cwd)
    line = f"the output folder {shown} is replaced whole by the translation, so it can't be {what}: choose it from outside"
    assert (done.returncode, done.stdout, done.stderr) == (1, f"[zimra] ERROR: {line}\n", "")
    assert (tree(output), sorted(os.listdir(tmp_path))) == before


@pytest.mark.parametrize("shown", ["/proc/zimra-out", "/proc/zimra/out"])
def test_an_output_in_a_folder_of_the_kernel_is_refused_in_one_line_naming_why(translating_computer, shown):
    if os.geteuid() == 0:
        line = (f"dataset translation failed: couldn't create the output folder {shown}: the folder /proc does not "
                "allow creating anything in it")
    else:
        line = f"the output folder {shown} can't be written: the folder /proc is not writable"
    done = zimra(translating_computer, "translate", "-i", EXAMPLE_DATASET, "-o", shown, "-f", "yolov8")
    assert (done.returncode, done.stdout, done.stderr) == (1, f"[zimra] ERROR: {line}\n", "")
