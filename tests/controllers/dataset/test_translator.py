import argparse
import asyncio
import os
import textwrap

import pytest

from fakes.datasets import pulled_dataset, read, tree
from fakes.processes import run_python

LABEL = [{"class_id": 5, "x": 0, "y": 0, "width": 10, "height": 10, "keypoints": []}]


@pytest.fixture
def source(tmp_path):
    return pulled_dataset(tmp_path / "in", images={"train/x.png": (10, 10)}, labels={"train/x": LABEL})


@pytest.fixture
def previous_output(tmp_path):
    """An output folder left by an earlier run."""
    target = tmp_path / "out"
    (target / "train" / "labels").mkdir(parents=True)
    (target / "train" / "labels" / "stale.txt").write_text("0 0.5 0.5 1.0 1.0")
    (target / "configuration.yaml").write_text("name: earlier\n")
    return target


def cli_translator(setup_module, source, target, label_format):
    args = argparse.Namespace(input=str(source), output=str(target), format=label_format)
    return setup_module.DatasetTranslator(args=args, from_cli=True)


def test_translate_schedules_the_work_and_the_command_finds_it_done(setup_module, source, tmp_path):
    loop = asyncio.get_event_loop()
    translator = cli_translator(setup_module, source, tmp_path / "out", "yolov8")
    assert (translator.translating, translator.task, translator.loop) == (False, None, loop)

    async def start_only():
        await translator.translate()
        return translator.translating, translator.task.done(), os.path.exists(tmp_path / "out")

    translating, done, touched = loop.run_until_complete(start_only())
    assert (translating, done, touched) == (True, False, False)
    loop.run_until_complete(translator.task)

    translator = cli_translator(setup_module, source, tmp_path / "again", "yolov8")
    loop.run_until_complete(translator.translate())
    # The command returns once run_until_complete(translate()) does.
    assert translator.task.done() and translator.translating is False
    assert read(tmp_path / "again" / "train/labels/x.txt") == "1 0.5 0.5 1.0 1.0 "


def test_a_new_translation_replaces_the_previous_output_whole(translate_cli, source, previous_output):
    translate_cli(source, previous_output, "yolo_darknet")
    assert sorted(tree(previous_output)) == [
        "configuration.yaml", os.path.join("train", "images", "x.png"),
        os.path.join("train", "labels", "x.txt")]
    assert not [name for name in os.listdir(previous_output.parent) if name.startswith(".out.")]


def test_an_unknown_format_removes_the_output_and_still_reports_success(translate_cli, source,
                                                                        previous_output, capsys):
    translator = translate_cli(source, previous_output, "yolo_v8")
    assert not os.path.exists(previous_output)
    assert translator.translating is False and translator.error is None
    assert "dataset translated successfully" in capsys.readouterr().out


def test_a_failed_translation_keeps_the_previous_output_and_its_error(translate_cli, tmp_path,
                                                                      previous_output, capsys):
    before = tree(previous_output)
    source = pulled_dataset(tmp_path / "in", images={"train/x.png": (10, 10)},
                            labels={"train/x": [dict(LABEL[0], class_id=99)]})
    translator = translate_cli(source, previous_output, "yolov8")
    assert translator.translating is False
    assert type(translator.error) is KeyError
    assert tree(previous_output) == before
    assert sorted(os.listdir(tmp_path)) == ["in", "out"]
    assert "dataset translated successfully" not in capsys.readouterr().out


@pytest.mark.parametrize("remote", [None, {}])
def test_without_remote_callbacks_the_record_is_used_as_given(setup_module, source, tmp_path, remote):
    args = argparse.Namespace(input=source, output=str(tmp_path / "out"), format="yolov8")
    translator = setup_module.DatasetTranslator(args, remote)
    translator.from_cli = True
    asyncio.get_event_loop().run_until_complete(translator.translate())
    assert translator.args is args and translator.error is None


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
    # Nothing was pulled: no manifest to read.
    assert type(caught.value).__name__ == "JSONFileParseError"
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


@pytest.mark.parametrize("where", ["input", "parent of input", "home"])
def test_the_command_refuses_a_target_it_must_not_remove(setup_module, tmp_path, monkeypatch, where):
    source = pulled_dataset(tmp_path / "home" / "data" / "in", images={"train/x.png": (10, 10)})
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    target = {"input": source, "parent of input": os.path.dirname(source),
              "home": str(tmp_path / "home")}[where]
    before = tree(tmp_path / "home")
    translator = cli_translator(setup_module, source, target, "unknown-format")
    asyncio.get_event_loop().run_until_complete(translator.translate())
    assert type(translator.error) is ValueError
    assert str(translator.error).startswith(f"refusing to replace {target}: ")
    assert tree(tmp_path / "home") == before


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
    # The bar's first update, made while the workers run, stands for the
    # user's Ctrl-C.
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
        try:
            asyncio.get_event_loop().run_until_complete(translator.translate())
        except KeyboardInterrupt:
            print("interrupted", translator.translating, type(translator.error).__name__)
    """)
    done = run_python(code)
    assert done.stdout.splitlines()[-1] == "interrupted False KeyboardInterrupt"
    assert tree(previous_output) == before
    assert sorted(os.listdir(tmp_path)) == ["in", "out"]
