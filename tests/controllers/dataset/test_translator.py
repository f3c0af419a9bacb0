import argparse
import asyncio
import collections
import os
import textwrap
import time

import pytest

from fakes.dataset_maker import make_dataset
from fakes.datasets import (TRANSLATION_MARK, earlier_output, pulled_dataset, read, tree, wait_for_removal,
                            write_json)
from fakes.held_translation import HeldTranslation
from fakes.processes import run_python

LABEL = [{"class_id": 5, "x": 0, "y": 0, "width": 10, "height": 10, "keypoints": []}]


@pytest.fixture
def source(tmp_path):
    return pulled_dataset(tmp_path / "in", images={"train/x.png": (10, 10)}, labels={"train/x": LABEL})


@pytest.fixture
def previous_output(tmp_path):
    """An output folder left by an earlier run."""
    return earlier_output(tmp_path / "out", {"train/labels/stale.txt": "0 0.5 0.5 1.0 1.0",
                                             "configuration.yaml": "name: earlier\n"})


def cli_translator(setup_module, source, target, label_format):
    args = argparse.Namespace(input=str(source), output=str(target), format=label_format)
    return setup_module.DatasetTranslator(args=args, from_cli=True)


def test_translate_schedules_the_work_which_yields_to_the_loop_while_its_workers_run(setup_module, source,
                                                                                      tmp_path):
    loop = asyncio.get_event_loop()
    translator = cli_translator(setup_module, source, tmp_path / "out", "yolov8")
    assert (translator.translating, translator.task, translator.loop) == (False, None, loop)

    async def start_only():
        await translator.translate()
        return translator.translating, translator.task.done(), os.path.exists(tmp_path / "out")

    translating, done, touched = loop.run_until_complete(start_only())
    assert (translating, done, touched) == (True, False, False)
    loop.run_until_complete(translator.task)

    # The conversion suspends while the workers run: a caller, as the
    # command does, runs the loop until the task has ended.
    translator = cli_translator(setup_module, source, tmp_path / "again", "yolov8")
    loop.run_until_complete(translator.translate())
    assert not translator.task.done() and translator.translating is True
    loop.run_until_complete(translator.task)
    assert translator.translating is False and translator.error is None
    assert read(tmp_path / "again" / "train/labels/x.txt") == "1 0.5 0.5 1.0 1.0 "


def test_a_new_translation_replaces_the_previous_output_whole(translate_cli, source, previous_output):
    translate_cli(source, previous_output, "yolo_darknet")
    assert sorted(tree(previous_output)) == [
        TRANSLATION_MARK, "configuration.yaml", os.path.join("train", "images", "x.png"),
        os.path.join("train", "labels", "x.txt")]
    assert not [name for name in os.listdir(previous_output.parent) if name.startswith(".out.")]


@pytest.mark.parametrize("label_format", ["YOLOv8", "yolov5", "coco", "yolo_v8", ""])
@pytest.mark.parametrize("input_exists", [True, False])
def test_an_unknown_format_is_refused_before_anything_is_touched(translate_cli, source, tmp_path, previous_output,
                                                                 capsys, label_format, input_exists):
    before = tree(previous_output)
    translator = translate_cli(source if input_exists else tmp_path / "missing", previous_output, label_format)
    assert translator.translating is False and type(translator.error) is ValueError
    assert str(translator.error) == (f"unknown dataset format {label_format!r}: "
                                     "the formats are yolov8, yolo_darknet and paddleocr")
    assert tree(previous_output) == before
    assert sorted(os.listdir(tmp_path)) == ["in", "out"]
    assert "successfully" not in capsys.readouterr().out


def test_a_failed_translation_keeps_the_previous_output_and_its_error(translate_cli, tmp_path,
                                                                      previous_output, capsys):
    before = tree(previous_output)
    source = pulled_dataset(tmp_path / "in", images={"train/x.png": (10, 10)},
                            labels={"train/x": [dict(LABEL[0], class_id=99)]})
    translator = translate_cli(source, previous_output, "yolov8")
    assert translator.translating is False
    assert type(translator.error) is ValueError
    assert tree(previous_output) == before
    assert sorted(os.listdir(tmp_path)) == ["in", "out"]
    assert "dataset translated successfully" not in capsys.readouterr().out


@pytest.mark.parametrize("remote", [None, {}])
def test_without_remote_callbacks_the_record_is_used_as_given(setup_module, source, tmp_path, remote):
    args = argparse.Namespace(input=source, output=str(tmp_path / "out"), format="yolov8")
    translator = setup_module.DatasetTranslator(args, remote)
    translator.from_cli = True
    loop = asyncio.get_event_loop()
    loop.run_until_complete(translator.translate())
    loop.run_until_complete(translator.task)
    assert translator.args is args and translator.error is None


class CountingRecord:
    """A session's record that counts the reads of each of its fields."""

    def __init__(self, **fields):
        self.reads = collections.Counter()
        self._fields = fields

    def __getattr__(self, name):
        if name.startswith("_") or name not in self._fields:
            raise AttributeError(name)
        self.reads[name] += 1
        return self._fields[name]


def test_a_session_translation_reads_its_record_once_where_it_starts(setup_module, home):
    formats = home / ".zimra" / "computer-vision" / "object-detection" / "datasets" / "birds" / "formats"
    pulled_dataset(formats / "zimra", images={"train/x.png": (10, 10)}, labels={"train/x": LABEL})
    record = CountingRecord(dataset="birds", field_path_name="computer-vision",
                            subfield_path_name="object-detection", label_format="yolov8")
    translator = setup_module.DatasetTranslator(record)
    loop = asyncio.get_event_loop()
    loop.run_until_complete(translator.translate())
    loop.run_until_complete(translator.task)
    assert translator.error is None
    assert "path: birds\n" in read(formats / "yolov8" / "configuration.yaml")
    assert record.reads == {"dataset": 1, "field_path_name": 1, "subfield_path_name": 1, "label_format": 1}


def test_a_failing_session_translation_sends_no_closing_status(setup_module, home):
    statuses = []
    flags = []

    async def send_status(status, channel_name):
        statuses.append(status)
        flags.append(translator.translating)

    record = {"dataset": "birds", "field_path_name": "computer-vision",
              "subfield_path_name": "object-detection", "label_format": "yolov8"}
    translator = setup_module.DatasetTranslator(record, {"send_status": send_status, "channel_name": ""})
    loop = asyncio.get_event_loop()
    loop.run_until_complete(translator.translate())
    with pytest.raises(Exception) as caught:
        loop.run_until_complete(translator.task)
    # Nothing was pulled.
    assert type(caught.value) is FileNotFoundError and "does not exist" in str(caught.value)
    assert statuses == ["TRANSLATING_DATASET"] and flags == [True]
    assert translator.translating is False and translator.error is caught.value


def test_a_second_translate_while_one_runs_is_refused(setup_module, source, tmp_path):
    translator = cli_translator(setup_module, source, tmp_path / "out", "yolov8")

    async def twice():
        await translator.translate()
        first = translator.task
        with pytest.raises(RuntimeError, match="already running"):
            await translator.translate()
        assert translator.task is first
        await first

    asyncio.get_event_loop().run_until_complete(twice())
    assert translator.error is None


def test_a_translation_cancelled_before_it_starts_drops_its_flag(setup_module, source, tmp_path):
    translator = cli_translator(setup_module, source, tmp_path / "out", "yolov8")

    async def cancel_at_once():
        await translator.translate()
        await translator.cancel()
        await asyncio.sleep(0)
        await asyncio.sleep(0)

    asyncio.get_event_loop().run_until_complete(cancel_at_once())
    assert translator.task.cancelled()
    assert translator.translating is False
    assert isinstance(translator.error, asyncio.CancelledError)
    assert not os.path.exists(tmp_path / "out")


@pytest.mark.parametrize("where, reason", [
    ("input", "the input folder"),
    ("parent of input", "a folder that contains the input folder"),
    ("inside input", "a folder inside the input folder"),
    ("home", "your home folder"),
    ("parent of home", "a folder that contains your home folder"),
    ("data folder", "zimra's data folder or a folder that contains it"),
    ("parent of data folder", "zimra's data folder or a folder that contains it"),
    ("database folder", "zimra's data folder or a folder that contains it"),
    ("root", "the root folder"),
])
def test_a_target_whose_removal_takes_more_than_the_output_is_refused(setup_module, tmp_path, monkeypatch,
                                                                      where, reason):
    monkeypatch.setenv("HOME", str(tmp_path / "top" / "home"))
    monkeypatch.setenv("ZIMRA_HOME", str(tmp_path / "zimra"))
    source = pulled_dataset(tmp_path / "top" / "home" / "data" / "in", images={"train/x.png": (10, 10)})
    (tmp_path / "zimra" / ".zimra").mkdir(parents=True)
    (tmp_path / "zimra" / ".config" / "zimra").mkdir(parents=True)
    (tmp_path / "zimra" / ".config" / "zimra" / "zimra.db").write_text("tokens")
    target = {"input": source, "parent of input": os.path.dirname(source),
              "inside input": os.path.join(source, "train"), "home": str(tmp_path / "top" / "home"),
              "parent of home": str(tmp_path / "top"), "data folder": str(tmp_path / "zimra" / ".zimra"),
              "parent of data folder": str(tmp_path / "zimra"),
              "database folder": str(tmp_path / "zimra" / ".config" / "zimra"), "root": "/"}[where]
    before = tree(tmp_path)
    with pytest.raises(ValueError) as refused:
        setup_module.check_output_folder(source, target)
    assert str(refused.value) == f"the output folder {target} is replaced whole by the translation, so it can't be {reason}"
    translator = cli_translator(setup_module, source, target, "yolov8")
    asyncio.get_event_loop().run_until_complete(translator.translate())
    assert str(translator.error) == str(refused.value)
    assert tree(tmp_path) == before


def test_an_output_that_is_a_link_a_file_or_below_a_file_is_refused_before_the_conversion(
        setup_module, source, tmp_path, previous_output, monkeypatch):
    converted = []
    monkeypatch.setattr(setup_module, "create_yolov8_configuration_file", lambda *args: converted.append(args))
    (tmp_path / "file").write_text("a file")
    os.symlink(previous_output, tmp_path / "link")
    cases = {"link": "is a symbolic link: give the folder it leads to instead",
             "file": "is not a folder",
             "file/out": f"can't be made: {tmp_path}/file is not a folder",
             "file/deeper/out": f"can't be made: {tmp_path}/file is not a folder"}
    before = tree(tmp_path)
    for output, reason in cases.items():
        translator = cli_translator(setup_module, source, tmp_path / output, "yolov8")
        asyncio.get_event_loop().run_until_complete(translator.translate())
        assert str(translator.error) == f"the output folder {tmp_path / output} {reason}"
    assert tree(tmp_path) == before and converted == []
    assert os.path.islink(tmp_path / "link")
    assert sorted(os.listdir(tmp_path)) == ["file", "in", "link", "out"]


@pytest.mark.skipif(os.geteuid() == 0, reason="every folder is writable for root")
def test_an_output_in_a_folder_that_cannot_be_written_is_refused(setup_module, source, tmp_path):
    locked = tmp_path / "locked"
    locked.mkdir(mode=0o500)
    translator = cli_translator(setup_module, source, locked / "out", "yolov8")
    asyncio.get_event_loop().run_until_complete(translator.translate())
    assert str(translator.error) == (f"the output folder {locked / 'out'} can't be written: "
                                     f"the folder {locked} is not writable")


@pytest.mark.parametrize("layout, message", [
    ("missing", "the input folder {input} does not exist"),
    ("no manifest", "the input folder {input} is not a dataset in the pulled layout: it has no manifest.json"),
    ("file", "the input folder {input} is not a folder"),
])
def test_an_input_that_is_no_dataset_is_named_as_such(translate_cli, tmp_path, previous_output, layout, message):
    source = tmp_path / "in"
    if layout == "no manifest":
        (source / "train").mkdir(parents=True)
    if layout == "file":
        source.write_text("a file")
    before = tree(previous_output)
    translator = translate_cli(source, previous_output, "yolov8")
    assert str(translator.error) == message.format(input=source)
    assert tree(previous_output) == before


def test_failures_name_the_output_folder_not_the_hidden_staging_folder(translate_cli, source, tmp_path):
    os.rmdir(os.path.join(source, "valid", "images"))
    translator = translate_cli(source, "out", "yolo_darknet")
    assert str(translator.error) == (f"couldn't copy folder from {source}/valid/images to out/valid/images: "
                                     "No such file or directory")
    assert ".translating-" not in str(translator.error.__context__)


def test_translate_runs_on_the_loop_that_runs_it(setup_module, source, tmp_path):
    translator = cli_translator(setup_module, source, tmp_path / "out", "yolo_darknet")
    loop = asyncio.new_event_loop()
    try:
        asyncio.set_event_loop(loop)

        async def translate_and_wait():
            await translator.translate()
            await asyncio.wait_for(translator.task, 60)

        loop.run_until_complete(translate_and_wait())
    finally:
        asyncio.set_event_loop(asyncio.new_event_loop())
        loop.close()
    assert translator.error is None
    assert read(tmp_path / "out" / "train/labels/x.txt") == "1 0.5 0.5 1.0 1.0"


@pytest.mark.parametrize("label", [LABEL, [dict(LABEL[0], class_id=99)]])
def test_a_finished_translator_is_freed_without_the_cycle_collector(tmp_path, label):
    source = pulled_dataset(tmp_path / "in", images={"train/x.png": (10, 10)}, labels={"train/x": label})
    code = textwrap.dedent(f"""
        import argparse, asyncio, gc, weakref
        from zimra.__internal.controllers.dataset import setup

        gc.disable()
        args = argparse.Namespace(input={str(source)!r}, output={str(tmp_path / "out")!r}, format="yolov8")
        translator = setup.DatasetTranslator(args=args, from_cli=True)
        loop = asyncio.get_event_loop()
        loop.run_until_complete(translator.translate())
        loop.run_until_complete(asyncio.wait([translator.task]))
        if translator.task.exception() is not None:
            print("failed")
        freed = weakref.ref(translator)
        del translator
        print("freed" if freed() is None else "alive")
    """)
    assert run_python(code).stdout.splitlines()[-1] == "freed"


@pytest.mark.parametrize("dataset", ["", ".", "..", "birds/../../..", "/tmp", 7])
def test_a_session_refuses_a_dataset_name_that_is_not_one_folder(setup_module, home, dataset):
    record = {"dataset": dataset, "field_path_name": "computer-vision",
              "subfield_path_name": "object-detection", "label_format": "unknown-format"}

    async def send_status(status, channel_name):
        pass

    (home / "keep").mkdir()
    translator = setup_module.DatasetTranslator(record, {"send_status": send_status, "channel_name": ""})
    loop = asyncio.get_event_loop()
    loop.run_until_complete(translator.translate())
    with pytest.raises(ValueError, match="is not a folder name"):
        loop.run_until_complete(translator.task)
    assert (home / "keep").is_dir()


def test_ctrl_c_during_a_translation_leaves_the_previous_output_whole(tmp_path, previous_output):
    source = pulled_dataset(tmp_path / "in", images={f"train/{n}.png": (320, 240) for n in range(300)},
                            labels={f"train/{n}": [{"text": "ab", "x": 1, "y": 1, "width": 30, "height": 9}]
                                    for n in range(300)})
    before = tree(previous_output)
    # The bar's first update, made on the loop while the workers run, stands
    # for the user's Ctrl-C: the interrupt is raised inside the task.
    code = textwrap.dedent(f"""
        import argparse, asyncio, os, signal, time
        from zimra.__internal.controllers.dataset import setup

        class Bar:
            def __init__(self, total):
                self.started = time.monotonic()
            def update(self, count):
                os.kill(os.getpid(), signal.SIGINT)
                time.sleep(1)
            def close(self):
                pass

        setup.tqdm = Bar
        args = argparse.Namespace(input={str(source)!r}, output={str(previous_output)!r}, format="paddleocr")
        translator = setup.DatasetTranslator(args=args, from_cli=True)
        loop = asyncio.get_event_loop()
        loop.run_until_complete(translator.translate())
        try:
            loop.run_until_complete(translator.task)
        except KeyboardInterrupt:
            print("interrupted", translator.translating, type(translator.error).__name__)
    """)
    done = run_python(code)
    assert done.stdout.splitlines()[-1] == "interrupted False KeyboardInterrupt"
    assert tree(previous_output) == before
    # What the run wrote may be left to a helper that removes it in the
    # background: nothing of it stays once the helper is done.
    for name in os.listdir(tmp_path):
        if name.startswith(".out.") and os.path.isdir(tmp_path / name):
            wait_for_removal(str(tmp_path / name))
    assert sorted(os.listdir(tmp_path)) == ["in", "out"]


@pytest.mark.parametrize("label_format", ["yolov8", "yolo_darknet", "paddleocr"])
def test_a_translation_cancelled_while_its_workers_run_leaves_the_previous_output(setup_module, tmp_path,
                                                                                previous_output, monkeypatch,
                                                                                label_format):
    made = make_dataset(tmp_path / "in", per_split=300, ocr=label_format == "paddleocr", size=(64, 32))
    before = tree(previous_output)
    configured = []
    monkeypatch.setattr(setup_module, "create_configuration_file", lambda *args: configured.append(args))
    monkeypatch.setattr(setup_module, "create_yolov8_configuration_file", lambda *args: configured.append(args))
    translator = cli_translator(setup_module, made.path, previous_output, label_format)
    shown = []

    # The bar's first update, drawn by the loop while the workers run, asks
    # for the cancellation, as a session's STOP does.
    class Bar:
        def __init__(self, total):
            self.total = total

        def update(self, count):
            if not shown:
                asyncio.ensure_future(translator.cancel())
            shown.append(count)

        def close(self):
            pass

    monkeypatch.setattr(setup_module, "tqdm", Bar)
    loop = asyncio.get_event_loop()
    loop.run_until_complete(translator.translate())
    with pytest.raises(asyncio.CancelledError):
        loop.run_until_complete(translator.task)
    assert translator.translating is False and isinstance(translator.error, asyncio.CancelledError)
    # It ended there: no configuration, and no staging folder beside the
    # output; what could not be removed at once waits under another name
    # for a removal that ends before the process does.
    assert shown and configured == []
    assert tree(previous_output) == before
    beside = [name.split("-")[0] for name in sorted(os.listdir(tmp_path))]
    assert beside in (["in", "out"], [".out.discarded", "in", "out"])


@pytest.mark.parametrize("label_format", ["yolov8", "yolo_darknet"])
def test_a_failing_first_split_ends_the_later_splits_work_that_runs_along_with_it(tmp_path, previous_output,
                                                                                  label_format):
    # The test and valid splits are read and converted along with the train
    # split. The train split's one label is faulty: the run fails while their
    # workers are still busy, and stops them before their work is freed (in a
    # child: a worker left running would crash it, or fail it under the
    # sanitizers). Nothing of theirs is said, and nothing of the run stays.
    made = make_dataset(tmp_path / "in", train=1, test=3000, valid=3000, boxes=1, size=(8, 8))
    labels = os.path.join(made.path, "train", "labels")
    (label,) = os.listdir(labels)
    write_json(os.path.join(labels, label), [{"class_id": 999, "x": 0, "y": 0, "width": 1, "height": 1,
                                              "keypoints": []}])
    before = tree(previous_output)
    code = textwrap.dedent(f"""
        import argparse, asyncio
        from zimra.__internal.controllers.dataset import setup

        args = argparse.Namespace(input={made.path!r}, output={str(previous_output)!r}, format={label_format!r})
        translator = setup.DatasetTranslator(args=args, from_cli=True)
        loop = asyncio.get_event_loop()
        loop.run_until_complete(translator.translate())
        loop.run_until_complete(asyncio.wait([translator.task]))
        print("ended with", translator.error)
    """)
    done = run_python(code)
    assert done.stdout.splitlines()[-1] == (f"ended with label 1 of {made.path}/train/labels/{label}: "
                                            "unknown class id (999)")
    assert "dataset test" not in done.stdout and "dataset valid" not in done.stdout
    assert tree(previous_output) == before
    deadline = time.monotonic() + 120
    while sorted(os.listdir(tmp_path)) != ["in", "out"]:
        assert time.monotonic() < deadline, os.listdir(tmp_path)
        time.sleep(0.1)


def test_a_cancelled_translation_too_large_to_clear_at_once_ends_at_once_and_leaves_nothing_for_good(
        tmp_path, previous_output):
    # Far more written files than a cancellation removes on the spot: the
    # rest is set aside under another hidden name and removed behind the run,
    # by a helper that outlives it. Slowed down, that removal takes at least
    # 4,000 x 3 ms = 12 s (the labels and the images); the process ends well
    # before.
    made = make_dataset(tmp_path / "in", train=2500, test=0, valid=0, boxes=1, size=(8, 8))
    before = tree(previous_output)
    code = textwrap.dedent(f"""
        import argparse, asyncio, os, time
        from zimra.__internal.controllers.dataset import setup

        args = argparse.Namespace(input={str(made.path)!r}, output={str(previous_output)!r}, format="yolo_darknet")
        translator = setup.DatasetTranslator(args=args, from_cli=True)

        class Bar:
            done = 0
            cancelled = None
            def __init__(self, total):
                pass
            def update(self, count):
                Bar.done += count
                if Bar.done >= 2000 and Bar.cancelled is None:
                    Bar.cancelled = time.monotonic()
                    translator.task.cancel()
            def close(self):
                pass

        setup.tqdm = Bar
        loop = asyncio.get_event_loop()
        loop.run_until_complete(translator.translate())
        loop.run_until_complete(asyncio.wait([translator.task]))
        beside = sorted(name for name in os.listdir({str(tmp_path)!r}) if name.startswith(".out."))
        print(Bar.cancelled)
        print(type(translator.error).__name__, Bar.done >= 2000, [name.split("-")[0] for name in beside])
    """)
    done = run_python(code, ZIMRA_TEST_OUTPUT_FAULTS="pace=3")
    # The output pipes close with the process: the helper holds neither.
    ended = time.monotonic()
    cancelled, outcome = done.stdout.splitlines()[-2:]
    assert ended - float(cancelled) < 5
    error, cancelled_late, beside = outcome.split(" ", 2)
    assert (error, cancelled_late) == ("CancelledError", "True")
    # The staging folder is gone with the run; its remains wait.
    assert beside == "['.out.discarded']"
    said = f"what this translation had written is being removed in the background: {tmp_path}/.out.discarded-"
    assert any(said in line for line in done.stdout.splitlines()), done.stdout
    assert tree(previous_output) == before
    deadline = time.monotonic() + 120
    while sorted(os.listdir(tmp_path)) != ["in", "out"]:
        assert time.monotonic() < deadline, os.listdir(tmp_path)
        time.sleep(0.1)
