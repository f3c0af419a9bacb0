"""What a translation may replace, how one output is held by one run at a
time, and how failures on the output side are named."""
import argparse
import asyncio
import errno
import os
import re
import signal
import subprocess
import sys

import pytest

from fakes.datasets import TRANSLATION_MARK, earlier_output, pulled_dataset, tree, wait_for_removal
from fakes.held_translation import HeldTranslation
from fakes.processes import package_root

LABEL = [{"class_id": 5, "x": 0, "y": 0, "width": 10, "height": 10, "keypoints": []}]
NOT_A_TRANSLATION = ("the output folder {} is not empty and no translation wrote it: remove it or choose "
                     "another folder (a translation replaces its output whole)")
MOUNT_POINT = "the output folder {} is a mount point, which can't be replaced: choose a folder inside it"
BUSY = ("the output folder {} is being written by another translation: wait for it to end or choose another "
        "folder")
# What a YOLO Darknet translation of `source` writes.
TRANSLATED = sorted([TRANSLATION_MARK, "configuration.yaml", os.path.join("train", "images", "x.png"),
                     os.path.join("train", "labels", "x.txt")])


@pytest.fixture
def source(tmp_path):
    return pulled_dataset(tmp_path / "in", images={"train/x.png": (10, 10)}, labels={"train/x": LABEL})


@pytest.fixture
def previous_output(tmp_path):
    return earlier_output(tmp_path / "out", {"train/labels/stale.txt": "0 0.5 0.5 1.0 1.0",
                                             "configuration.yaml": "name: earlier\n"})


def run_translator(translator):
    loop = asyncio.get_event_loop()
    loop.run_until_complete(translator.translate())
    if translator.task is not None and not translator.task.done():
        loop.run_until_complete(asyncio.wait([translator.task]))
    return translator


def cli_translator(setup_module, source, target, label_format="yolo_darknet", converter=None):
    args = argparse.Namespace(input=str(source), output=str(target), format=label_format)
    translator = setup_module.DatasetTranslator(args=args, from_cli=True)
    if converter is not None:
        setattr(translator, "_DatasetTranslator__to_" + label_format, converter)
    return translator


# In write_folder: a link to "notes.txt".
LINK = object()


def write_folder(root, content):
    """`content` maps relative paths to text, to None for an empty folder or
    to LINK."""
    for name, text in content.items():
        path = os.path.join(root, name)
        if text is None:
            os.makedirs(path, exist_ok=True)
        elif text is LINK:
            os.symlink("notes.txt", path)
        else:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as file:
                file.write(text)


# -- what -o may replace ------------------------------------------------------

@pytest.mark.parametrize("content", [
    {"notes.txt": "mine", "photos/cat.jpg": "not really a cat"},
    # A user's own dataset in a training layout is still not an output.
    {"train/images/x.png": "pixels", "valid/labels/x.txt": "0 0.5 0.5 1 1", "configuration.yaml": "nc: 1\n"},
    {".profile": "export EDITOR=vi\n"},
    {"empty sub-folder": None},
    # The mark is a file: a folder or a link of that name is no mark.
    {TRANSLATION_MARK + "/inside.txt": "mine"},
    {"notes.txt": "mine", TRANSLATION_MARK: LINK},
], ids=["documents", "own dataset", "hidden file", "empty sub-folder", "mark is a folder", "mark is a link"])
def test_a_folder_that_no_translation_wrote_is_refused_and_kept_byte_for_byte(setup_module, source, tmp_path,
                                                                              content):
    output = tmp_path / "Documents"
    write_folder(output, content)
    before = tree(tmp_path)
    with pytest.raises(ValueError) as refused:
        setup_module.check_output_folder(source, output)
    assert str(refused.value) == NOT_A_TRANSLATION.format(output)

    translator = run_translator(cli_translator(setup_module, source, output))
    assert type(translator.error) is ValueError and str(translator.error) == NOT_A_TRANSLATION.format(output)
    assert tree(tmp_path) == before
    assert sorted(os.listdir(tmp_path)) == ["Documents", "in"]


@pytest.mark.parametrize("folder", ["/etc", "/usr", "/var", "/boot", "/opt"])
def test_system_folders_are_refused(setup_module, source, folder):
    if not os.path.isdir(folder) or not os.listdir(folder):
        pytest.skip(f"{folder} is missing or empty here, and an empty folder may be replaced")
    with pytest.raises(ValueError) as refused:
        setup_module.check_output_folder(source, folder)
    assert str(refused.value) == NOT_A_TRANSLATION.format(folder)


@pytest.mark.parametrize("state", ["missing", "empty", "earlier output", "translated before"])
def test_a_missing_or_empty_folder_or_an_earlier_output_is_replaced(setup_module, source, tmp_path, state):
    output = tmp_path / "out"
    if state == "empty":
        output.mkdir()
    elif state == "earlier output":
        earlier_output(output, {"train/labels/stale.txt": "0 0.5 0.5 1 1", "notes.txt": "from before"})
    elif state == "translated before":
        assert run_translator(cli_translator(setup_module, source, output, "yolov8")).error is None
    translator = run_translator(cli_translator(setup_module, source, output))
    assert translator.error is None
    assert sorted(tree(output)) == TRANSLATED
    assert sorted(os.listdir(tmp_path)) == ["in", "out"]


def test_a_session_replaces_its_own_dataset_folder_even_without_the_mark(setup_module, home):
    from zimra.__internal.data import config

    formats = os.path.join(config.get_system_folder_path(), "computer-vision", "object-detection", "datasets",
                           "birds", "formats")
    pulled_dataset(os.path.join(formats, config.dataset_format_path_name), images={"train/x.png": (10, 10)},
                   labels={"train/x": LABEL})
    # An output from before the mark.
    write_folder(os.path.join(formats, "yolov8"), {"train/labels/stale.txt": "0 0.5 0.5 1 1"})

    async def send_status(status, channel_name):
        pass

    record = {"dataset": "birds", "field_path_name": "computer-vision", "subfield_path_name": "object-detection",
              "label_format": "yolov8"}
    translator = run_translator(setup_module.DatasetTranslator(record, {"send_status": send_status,
                                                                        "channel_name": ""}))
    assert translator.error is None
    written = tree(os.path.join(formats, "yolov8"))
    assert TRANSLATION_MARK in written and os.path.join("train", "labels", "stale.txt") not in written
    assert sorted(os.listdir(formats)) == ["yolov8", config.dataset_format_path_name]


# -- the command's check, then the translator's claim -------------------------

def test_the_claim_takes_over_the_check_the_command_made_of_the_same_folders(setup_module, source, tmp_path,
                                                                             previous_output, monkeypatch):
    from zimra.__internal.data import config

    setup_module.check_output_folder(str(source), str(previous_output))

    def checked_again():
        raise AssertionError("the output's relations were checked a second time")
    monkeypatch.setattr(config, "get_system_folder_path", checked_again)
    monkeypatch.setattr(config, "get_database_folder_path", checked_again)
    assert run_translator(cli_translator(setup_module, source, previous_output)).error is None
    assert sorted(tree(previous_output)) == TRANSLATED

    # Taken once: the next translation checks for itself.
    translator = run_translator(cli_translator(setup_module, source, previous_output))
    assert str(translator.error) == "the output's relations were checked a second time"


def move_input_under_the_output(source, output):
    os.makedirs(output)
    os.rename(source, os.path.join(output, "in"))
    os.symlink(os.path.join(output, "in"), source)


@pytest.mark.parametrize("change, reason", [
    (lambda source, output: write_folder(output, {"notes.txt": "mine"}),
     "is not empty and no translation wrote it: remove it or choose another folder (a translation replaces its "
     "output whole)"),
    (lambda source, output: (os.rmdir(output), os.mkdir(output.parent / "elsewhere"),
                             os.symlink("elsewhere", output)),
     "is a symbolic link: give the folder it leads to instead"),
    (lambda source, output: (os.rmdir(output), write_folder(output.parent, {"out": "a file now"})),
     "is not a folder"),
    (lambda source, output: os.chdir(output),
     "is replaced whole by the translation, so it can't be the current folder: choose it from outside"),
    (lambda source, output: (os.rmdir(output), move_input_under_the_output(source, output)),
     "is replaced whole by the translation, so it can't be a folder that contains the input folder"),
], ids=["files put in it", "made a link", "made a file", "shell went in", "input moved under it"])
def test_an_output_that_changed_since_the_commands_check_is_judged_as_it_is_now(setup_module, source, tmp_path,
                                                                                monkeypatch, change, reason):
    output = tmp_path / "out"
    output.mkdir()
    monkeypatch.chdir(tmp_path)
    setup_module.check_output_folder(str(source), str(output))
    change(str(source), output)
    before = tree(tmp_path)

    translator = run_translator(cli_translator(setup_module, source, output))

    assert str(translator.error) == f"the output folder {output} {reason}"
    assert tree(tmp_path) == before


# -- spellings of -o and mount points -----------------------------------------

@pytest.mark.parametrize("spelling", ["out/.", "out/", "out//", "out/./", "./out", "out/../out", "in/../out",
                                      "out/train/..", "{tmp}/out/.", "~/out", "~/out/."])
def test_every_spelling_of_an_output_replaces_that_folder(setup_module, source, tmp_path, previous_output,
                                                          monkeypatch, spelling):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("HOME", str(tmp_path))
    translator = run_translator(cli_translator(setup_module, source, spelling.format(tmp=tmp_path)))
    assert translator.error is None
    assert sorted(tree(previous_output)) == TRANSLATED
    assert sorted(os.listdir(tmp_path)) == ["in", "out"]


@pytest.mark.parametrize("spelling, reason", [
    ("in/train/..", "is replaced whole by the translation, so it can't be the input folder"),
    ("out/..", "is replaced whole by the translation, so it can't be a folder that contains the input folder"),
    ("link/", "is a symbolic link: give the folder it leads to instead"),
    ("link//", "is a symbolic link: give the folder it leads to instead"),
])
def test_a_spelling_that_names_another_folder_is_checked_as_that_folder(setup_module, source, tmp_path,
                                                                        previous_output, monkeypatch, spelling,
                                                                        reason):
    monkeypatch.chdir(tmp_path)
    os.symlink("out", tmp_path / "link")
    before = tree(tmp_path)
    translator = run_translator(cli_translator(setup_module, source, spelling))
    assert str(translator.error) == f"the output folder {spelling} {reason}"
    assert tree(tmp_path) == before and sorted(os.listdir(tmp_path)) == ["in", "link", "out"]


@pytest.mark.parametrize("kind", ["tmpfs", "bind"])
@pytest.mark.parametrize("spelling", ["{mnt}", "{mnt}/", "{mnt}/."])
def test_a_mount_point_is_refused_before_any_work_and_kept(setup_module, source, tmp_path, mount, kind, spelling):
    mount(tmp_path / "mnt", kind)
    # Even an earlier output, once mounted, can't be renamed away.
    earlier_output(tmp_path / "mnt", {"train/labels/stale.txt": "0 0.5 0.5 1 1"})
    converted = []

    async def converter(source, target):
        converted.append(target)

    before = tree(tmp_path)
    output = spelling.format(mnt=tmp_path / "mnt")
    with pytest.raises(ValueError) as refused:
        setup_module.check_output_folder(source, output)
    assert str(refused.value) == MOUNT_POINT.format(output)
    translator = run_translator(cli_translator(setup_module, source, output, converter=converter))
    assert str(translator.error) == MOUNT_POINT.format(output)
    assert converted == [] and tree(tmp_path) == before
    assert sorted(os.listdir(tmp_path)) == ["in", "mnt"]


def test_a_folder_inside_a_mount_point_is_translated_into(setup_module, source, tmp_path, mount):
    mount(tmp_path / "mnt", "tmpfs")
    translator = run_translator(cli_translator(setup_module, source, tmp_path / "mnt" / "out"))
    assert translator.error is None
    assert sorted(tree(tmp_path / "mnt" / "out")) == TRANSLATED
    assert os.listdir(tmp_path / "mnt") == ["out"]


# -- one run per output -------------------------------------------------------

def test_while_a_translation_holds_an_output_every_other_run_into_it_is_refused(setup_module, source, tmp_path,
                                                                                previous_output):
    before = tree(previous_output)
    # Started together: exactly one of them holds the output.
    runs = [HeldTranslation(source, previous_output, wait=False) for _ in range(4)]
    try:
        states = sorted(run.wait() for run in runs)
        assert states == ["converting"] + [f"failed: {BUSY.format(previous_output)}"] * 3, states
        [holder] = [run for run in runs if run.state == "converting"]

        # The same folder by another spelling, from this process.
        translator = run_translator(cli_translator(setup_module, source, f"{previous_output}/."))
        assert type(translator.error) is BlockingIOError
        assert str(translator.error) == BUSY.format(f"{previous_output}/.")
        assert tree(previous_output) == before

        assert holder.finish() == "done"
    finally:
        for run in runs:
            run.kill()
    assert sorted(tree(previous_output)) == [TRANSLATION_MARK, os.path.join("train", "written-by.txt")]
    assert previous_output.joinpath("train", "written-by.txt").read_text() == str(holder.child.pid)
    # Neither the refused runs nor the one that ran leave anything beside it.
    assert sorted(os.listdir(tmp_path)) == ["in", "out"]
    # Free again.
    assert run_translator(cli_translator(setup_module, source, previous_output)).error is None


def test_the_leftovers_of_killed_runs_neither_block_nor_stay(setup_module, source, tmp_path, previous_output):
    # A killed run leaves its lock file (unlocked), its staging folder, a
    # previous output it had moved aside and not yet removed, and a cancelled
    # run's staging folder that was still being removed.
    (tmp_path / ".out.translation-lock").write_text("")
    write_folder(tmp_path / ".out.translating-0123456789ab", {"train/labels/x.txt": "partial"})
    write_folder(tmp_path / ".out.discarded-0a1b2c3d4e5f", {"train/labels/y.txt": "partial"})
    write_folder(tmp_path / ".out.replaced-ba9876543210", {"train/labels/x.txt": "old"})
    # Names that only look alike stay.
    write_folder(tmp_path, {".out.replaced-mine": "kept", ".outer.translating-0123456789ab/x": "kept"})
    translator = run_translator(cli_translator(setup_module, source, previous_output))
    assert translator.error is None and sorted(tree(previous_output)) == TRANSLATED
    assert sorted(os.listdir(tmp_path)) == [".out.replaced-mine", ".outer.translating-0123456789ab", "in", "out"]



def test_a_ctrl_c_while_the_output_is_claimed_leaves_nothing_beside_it(setup_module, source, tmp_path,
                                                                      previous_output, monkeypatch, default_loop):
    # The claim asks where this package lies, for the helpers that remove
    # large folders; the Ctrl-C comes then. The loop it leaves holds the
    # stop of the run it broke off, and goes with the test.
    package_file = setup_module.zimra_package.__file__
    dirname = os.path.dirname

    def interrupted(path):
        if path == package_file:
            raise KeyboardInterrupt
        return dirname(path)

    before = tree(previous_output)
    monkeypatch.setattr(os.path, "dirname", interrupted)
    with pytest.raises(KeyboardInterrupt):
        run_translator(cli_translator(setup_module, source, previous_output))
    monkeypatch.undo()
    assert sorted(os.listdir(tmp_path)) == ["in", "out"]
    assert tree(previous_output) == before


# -- failures on the output side ----------------------------------------------

@pytest.mark.parametrize("raised, message", [
    (lambda staged: OSError(errno.ENOSPC, "No space left on device", f"{staged}/configuration.yaml"),
     "[Errno 28] No space left on device (the earlier output is kept until the new one is whole: the new one needs "
     "room of its own beside it): '{out}/configuration.yaml'"),
    (lambda staged: OSError(errno.EXDEV, "Invalid cross-device link", f"{staged}/a", None, f"{staged}/b"),
     "[Errno 18] Invalid cross-device link: '{out}/a' -> '{out}/b'"),
    (lambda staged: PermissionError(errno.EACCES, "Permission denied"), "[Errno 13] Permission denied"),
    (lambda staged: ValueError(f"couldn't write {staged}/train/labels/x.txt"),
     "couldn't write {out}/train/labels/x.txt"),
])
def test_failures_inside_the_conversion_name_the_output_as_given(setup_module, source, tmp_path, previous_output,
                                                                 monkeypatch, raised, message):
    monkeypatch.chdir(tmp_path)
    before = tree(previous_output)

    async def converter(source, target):
        raise raised(target)

    translator = run_translator(cli_translator(setup_module, source, "out/", converter=converter))
    assert str(translator.error) == message.format(out="out")
    assert tree(previous_output) == before and sorted(os.listdir(tmp_path)) == ["in", "out"]


def test_an_output_that_cannot_be_marked_fails_naming_it_and_its_cause(setup_module, source, tmp_path,
                                                                       previous_output):
    before = tree(previous_output)

    async def converter(source, target):
        os.makedirs(os.path.join(target, TRANSLATION_MARK))

    translator = run_translator(cli_translator(setup_module, source, previous_output, converter=converter))
    assert str(translator.error) == f"couldn't write the output folder {previous_output}: Is a directory"
    assert isinstance(translator.error.__context__, IsADirectoryError)
    assert translator.error.__context__.filename == str(previous_output)
    assert tree(previous_output) == before and sorted(os.listdir(tmp_path)) == ["in", "out"]


@pytest.mark.skipif(os.geteuid() != 0, reason="mounting a file system needs root")
def test_an_output_that_cannot_be_replaced_fails_naming_it_and_its_cause(setup_module, source, tmp_path,
                                                                         previous_output, mount):
    before = tree(previous_output)

    async def converter(source, target):
        # Mounted after the checks: the swap is what fails.
        mount(previous_output, "bind")

    translator = run_translator(cli_translator(setup_module, source, previous_output, converter=converter))
    assert str(translator.error) == f"couldn't replace the output folder {previous_output}: Device or resource busy"
    assert translator.error.__context__.errno == errno.EBUSY
    subprocess.run(["umount", str(previous_output)], check=True)
    assert tree(previous_output) == before and sorted(os.listdir(tmp_path)) == ["in", "out"]


# -- a swap cut short ---------------------------------------------------------

KILLED_RUN = """
import argparse, asyncio, sys
from zimra.__internal.controllers.dataset import setup

args = argparse.Namespace(input=sys.argv[1], output=sys.argv[2], format="yolo_darknet")
translator = setup.DatasetTranslator(args=args, from_cli=True)
loop = asyncio.get_event_loop()
loop.run_until_complete(translator.translate())
loop.run_until_complete(asyncio.wait([translator.task]))
print("not killed:", translator.error)
"""


@pytest.mark.parametrize("next_run", ["fails", "succeeds"])
@pytest.mark.parametrize("faults, left", [
    # One step: at every instant OUT is the previous or the new output.
    ("killed-at-swap", "new"),
    # A file system without the exchange: killed between the two renames.
    ("no-exchange,killed-at-swap", "earlier"),
])
def test_a_run_killed_in_the_middle_of_its_swap_loses_no_output_whatever_the_next_run_does(
        setup_module, source, tmp_path, previous_output, faults, left, next_run):
    earlier = tree(previous_output)
    assert run_translator(cli_translator(setup_module, source, tmp_path / "reference")).error is None
    new = tree(tmp_path / "reference")
    killed = subprocess.run([sys.executable, "-c", KILLED_RUN, str(source), str(previous_output)],
                            env=dict(os.environ, PYTHONPATH=package_root(), ZIMRA_TEST_OUTPUT_FAULTS=faults),
                            capture_output=True, text=True, timeout=120)
    assert killed.returncode == -signal.SIGKILL, killed.stdout + killed.stderr

    if next_run == "fails":
        broken = pulled_dataset(tmp_path / "broken", images={"train/x.png": (10, 10)}, labels={"train/x": "{"})
        translator = run_translator(cli_translator(setup_module, broken, previous_output))
        assert "x.json" in str(translator.error)
        assert tree(previous_output) == (earlier if left == "earlier" else new)
    else:
        assert run_translator(cli_translator(setup_module, source, previous_output)).error is None
        assert tree(previous_output) == new
    assert [name for name in sorted(os.listdir(tmp_path)) if name != "broken"] == ["in", "out", "reference"]


# -- what a run could not remove -----------------------------------------------

def leftover_lines(output):
    output = re.sub("\x1b\\[[0-9;]*m", "", output)
    return [line for line in output.splitlines() if "couldn't remove" in line or "in the background" in line]


@pytest.mark.parametrize("files", [1, 3000], ids=["small", "large"])
def test_a_previous_output_that_cannot_be_removed_is_named_by_every_run_and_the_translation_succeeds(
        setup_module, source, tmp_path, monkeypatch, capsys, files):
    output = earlier_output(tmp_path / "out", {**{f"train/labels/{n}.txt": "0 0.5 0.5 1 1" for n in range(files)},
                                                "locked/kept.txt": "stays"})
    monkeypatch.setenv("ZIMRA_TEST_OUTPUT_FAULTS", "unremovable=kept.txt")
    capsys.readouterr()
    translator = run_translator(cli_translator(setup_module, source, output))
    assert translator.error is None
    assert sorted(tree(output)) == TRANSLATED
    [left] = [name for name in os.listdir(tmp_path) if name.startswith(".out.")]
    assert left.startswith(".out.discarded-")
    previous = f"the previous content of the output folder {output}"
    cannot = (f"[zimra] couldn't remove {tmp_path / left} ({{}}): Operation not permitted; each later "
              f"translation into {output} tries again")
    said = capsys.readouterr().out
    assert "dataset translated successfully" in said
    # A small one fails at once; a large one may fail only behind the run.
    assert leftover_lines(said) in ([cannot.format(previous)],
                                    [] if files == 1 else [f"[zimra] {previous} is being removed in the background: "
                                                           f"{tmp_path / left}"])
    wait_for_removal(tmp_path / left)
    assert tree(tmp_path / left) == {"locked/kept.txt": b"stays"}

    # Said again by the next run, until it is gone.
    translator = run_translator(cli_translator(setup_module, source, output))
    assert translator.error is None
    assert leftover_lines(capsys.readouterr().out) == [
        cannot.format(f"what an earlier translation into {output} left")]
    monkeypatch.delenv("ZIMRA_TEST_OUTPUT_FAULTS")
    assert run_translator(cli_translator(setup_module, source, output)).error is None
    assert leftover_lines(capsys.readouterr().out) == []
    assert sorted(os.listdir(tmp_path)) == ["in", "out"] and sorted(tree(output)) == TRANSLATED


# -- a Ctrl-C in the middle of the clean-up ------------------------------------

def test_a_ctrl_c_while_a_folder_left_to_the_helper_is_named_still_names_it(setup_module, source, tmp_path,
                                                                            previous_output, monkeypatch, capsys):
    before = tree(previous_output)

    async def converter(source, target):
        # Too much to remove at once: a helper takes it over, and a line says so.
        write_folder(target, {f"train/labels/{n}.txt": "0 0.5 0.5 1 1" for n in range(3000)})
        raise OSError(errno.EIO, "Input/output error")

    info = setup_module.log.info
    pressed = []

    def ctrl_c_on_the_first_removal_line(text, *rest, **named):
        if "in the background" in str(text) and not pressed:
            pressed.append(text)
            raise KeyboardInterrupt
        return info(text, *rest, **named)

    monkeypatch.setattr(setup_module.log, "info", ctrl_c_on_the_first_removal_line)
    translator = cli_translator(setup_module, source, previous_output, converter=converter)
    with pytest.raises(KeyboardInterrupt):
        run_translator(translator)
    assert isinstance(translator.task.exception(), KeyboardInterrupt) and pressed
    [left] = [name for name in os.listdir(tmp_path) if name.startswith(".out.")]
    assert leftover_lines(capsys.readouterr().out) == [
        f"[zimra] what this translation had written is being removed in the background: {tmp_path / left}"]
    wait_for_removal(tmp_path / left)
    assert sorted(os.listdir(tmp_path)) == ["in", "out"] and tree(previous_output) == before


class LoopWithACtrlC(asyncio.SelectorEventLoop):
    """A loop whose next call_later, once armed, meets a Ctrl-C: a signal's
    KeyboardInterrupt comes wherever the main thread runs Python code,
    asyncio's own included."""

    armed = False

    def call_later(self, delay, callback, *args, context=None):
        if self.armed:
            self.armed = False
            raise KeyboardInterrupt
        return super().call_later(delay, callback, *args, context=context)


@pytest.fixture
def loop_with_a_ctrl_c():
    loop = LoopWithACtrlC()
    asyncio.set_event_loop(loop)
    yield loop
    loop.close()
    asyncio.set_event_loop_policy(None)


def test_a_ctrl_c_while_a_failed_run_hands_its_staging_over_still_removes_it(setup_module, source, tmp_path,
                                                                              previous_output, loop_with_a_ctrl_c):
    before = tree(previous_output)

    async def converter(source, target):
        write_folder(target, {"train/labels/x.txt": "0 0.5 0.5 1 1"})
        # Comes while the removal of what it wrote is handed to a worker.
        loop_with_a_ctrl_c.armed = True
        raise OSError(errno.EIO, "Input/output error")

    translator = cli_translator(setup_module, source, previous_output, converter=converter)
    with pytest.raises(KeyboardInterrupt):
        run_translator(translator)
    # The interrupt ends the run, once nothing of it is left.
    assert isinstance(translator.task.exception(), KeyboardInterrupt)
    assert sorted(os.listdir(tmp_path)) == ["in", "out"] and tree(previous_output) == before
