"""The training runs: object detection in a thread with the metrics posted
every update interval (raw-code mode) or as a metric stream over the
WebSocket, and OCR on a worker thread whose logger posts through the loop;
their ends, failures, out-of-memory clean-up and a stop while they train."""
import asyncio
import threading
import time

import pytest

from fakes.training import session_arguments as arguments, settle

OD, OCR = "ObjectDetectionTrainingSession", "OCRTrainingSession"
METRICS = [
    {"epoch": 1, "loss": 0.5},
    {"epoch": 2, "loss": 0.25, "summary": "epoch 2: loss 0.25"},
    {"epoch": 3, "loss": 0.125},
    {"epoch": 4, "loss": 0.0625, "summary": "epoch 4: loss 0.0625"},
]
WITHOUT_SUMMARY = [{key: value for key, value in entry.items() if key != "summary"} for entry in METRICS]


def posted_entries(events):
    return [entry for event in events if event[0] == "posted" for entry in event[1]]


def start(trainer, machines, name, **changes):
    session = trainer.build(getattr(machines, name), arguments(**changes))
    trainer.loop.run_until_complete(session.start("ch"))
    return session


def end_of(events):
    """The run's end steps, in order."""
    return [event for event in events
            if event[0] == "stopped" or event in (("notice", "experiment_finished"), ("notice", "stopped"))]


@pytest.mark.parametrize("inside_vm", [False, True])
def test_a_raw_code_run_trains_in_a_thread_posts_every_entry_once_in_order_and_reports_the_end(
        machines, trainer, world, host, capsys, inside_vm):
    world.metrics, world.epoch_seconds = METRICS, 0.01
    host.inside_vm = inside_vm
    session = start(trainer, machines, OD, update_interval=0.015, convert_to_tfjs=True)

    settle(trainer.loop, lambda: end_of(world.events))
    settle(trainer.loop, lambda: not asyncio.all_tasks(trainer.loop))

    assert posted_entries(world.events) == WITHOUT_SUMMARY
    assert all(event[1] for event in world.events if event[0] == "posted")
    assert end_of(world.events) == [("stopped", "OBJECT_DETECTION", "TRAINING_SESSION", ""),
                                    ("notice", "experiment_finished")]
    assert host.deleted == (1 if inside_vm else 0)
    algorithm, [logger] = world.algorithm, world.loggers
    [(dataset, experiment, hyperparameters, weights, (kwargs,), options)] = algorithm.train_calls
    assert (dataset, experiment, hyperparameters, weights, options) == ("cars", "first", {"lr": 0.01}, "coco", {})
    assert kwargs == {"convert_to_tfjs": True, "epochs": 2, "batch_size": 4, "device": "cpu",
                      "code_path": "/algorithms/yolo"}
    [thread] = algorithm.train_threads
    assert thread is not threading.main_thread() and not thread.daemon
    assert logger.arguments == (trainer.loop.create_task, "user-token", "project-1", "session-1", 7)
    assert (logger.upload_tfjs, logger.closed, algorithm.logger) == (True, 1, logger)
    assert (session.training, session.training_error) == (False, False)
    assert algorithm.unloaded == 0 and world.clients[0].closed == 0
    assert capsys.readouterr().out == "\n"


@pytest.mark.parametrize(
    "text, out_of_memory",
    [
        ("CUDA error: out of memory", True),
        ("cudnn failed: CUDNN_STATUS_NOT_SUPPORTED", True),
        ("CUDNN_STATUS_NOT_INITIALIZED", True),
        ("Out Of Memory", False),
        ("loss is nan", False),
    ],
)
def test_a_failed_raw_code_training_is_logged_and_ends_the_run_without_the_finished_notice(
        machines, trainer, world, host, text, out_of_memory):
    world.metrics, world.train_error = METRICS[:1], RuntimeError(text)
    session = start(trainer, machines, OD, update_interval=0.015)

    settle(trainer.loop, lambda: end_of(world.events))

    assert ("error", text) in host.lines
    released = [("notice", "out of memory", text), ("unload",), ("close",)] if out_of_memory else []
    assert [event for event in world.events if event in released or event[0] == "stopped"] == \
        released + [("stopped", "OBJECT_DETECTION", "TRAINING_SESSION", "")]
    assert ("notice", "experiment_finished") not in world.events
    assert world.loggers[0].closed == (1 if out_of_memory else 0)
    assert posted_entries(world.events) == METRICS[:1]
    assert session.training_error is True


def test_without_raw_code_the_metric_stream_goes_over_the_websocket_and_the_session_stays(
        machines, trainer, world, host, capsys):
    host.raw_code = False
    world.metrics = METRICS
    session = start(trainer, machines, OD)

    settle(trainer.loop, lambda: len(trainer.named("metrics")) == len(METRICS))
    trainer.loop.run_until_complete(asyncio.sleep(0.05))

    assert trainer.named("metrics") == [("metrics", "OBJECT_DETECTION", entry, 7, "") for entry in WITHOUT_SUMMARY]
    assert capsys.readouterr().out == "epoch 2: loss 0.25\nepoch 4: loss 0.0625\n"
    [(dataset, experiment, hyperparameters, weights, positional, options)] = world.algorithm.train_calls
    assert positional == () and options == {"epochs": 2, "batch_size": 4, "device": "cpu"}
    assert end_of(world.events) == [] and not trainer.named("posted")
    assert session.running is True and trainer.session is session


@pytest.mark.parametrize("raw_code", [True, False])
@pytest.mark.parametrize("inside_vm", [False, True])
def test_an_ocr_run_posts_from_inside_the_training_and_then_reports_the_end(machines, trainer, world, host,
                                                                          raw_code, inside_vm):
    host.raw_code, host.inside_vm = raw_code, inside_vm
    world.metrics = METRICS
    session = start(trainer, machines, OCR, update_interval=0.5)

    settle(trainer.loop, lambda: end_of(world.events))
    # The end steps after the first one (the notice, the VM's deletion) wait
    # on worker threads too.
    settle(trainer.loop, lambda: not asyncio.all_tasks(trainer.loop))

    # Each entry was posted while the training call was still running.
    assert [event for event in world.events if event[0] in ("posted", "stopped", "notice")][1:] == \
        [("posted", [entry]) for entry in METRICS] + [("stopped", "OCR", "TRAINING_SESSION", ""),
                                                      ("notice", "experiment_finished")]
    assert host.deleted == (1 if inside_vm else 0)
    [logger] = world.loggers
    assert logger.arguments[1:] == (session.post_metrics_update, "user-token", "project-1", "session-1", 7)
    assert (logger.update_interval, logger.closed) == (0.5, 1)
    [(_, _, _, _, (kwargs,), options)] = world.algorithm.train_calls
    assert kwargs["code_path"] == "/algorithms/yolo" and options == {}
    # The training call holds a worker thread, not the loop's; the logger's
    # posts ran on the loop all the same.
    [thread] = world.algorithm.train_threads
    assert thread is not threading.main_thread()


@pytest.mark.parametrize("text, out_of_memory", [("CUDNN_STATUS_NOT_INITIALIZED", True), ("bad label", False)])
def test_a_failed_ocr_training_is_logged_and_nothing_else_follows_but_the_release(machines, trainer, world, host,
                                                                                 text, out_of_memory):
    world.train_error = RuntimeError(text)
    session = start(trainer, machines, OCR)
    del world.events[:]

    settle(trainer.loop, lambda: ("error", text) in host.lines and (not out_of_memory or ("close",) in world.events))
    trainer.loop.run_until_complete(asyncio.sleep(0.02))

    expected = [("notice", "out of memory", text), ("unload",), ("close",)] if out_of_memory else []
    assert [event for event in world.events if event[0] != "posted"] == expected
    assert world.loggers[0].closed == (1 if out_of_memory else 0)
    assert session.running is True and trainer.session is session


def test_a_stop_during_raw_code_training_ends_the_metrics_loop_at_once_and_releases_once(machines, trainer, world,
                                                                                           host):
    world.metrics = [{"epoch": number} for number in range(400)]
    world.epoch_seconds = 0.005
    # The training notices the unload, stops and fails out of memory.
    world.train_error = RuntimeError("CUDA out of memory")
    host.inside_vm = True
    session = start(trainer, machines, OD, update_interval=30)
    settle(trainer.loop, lambda: posted_entries(world.events))
    thread = world.algorithm.train_threads[0]

    began = time.monotonic()
    trainer.loop.run_until_complete(session.stop("ch"))
    settle(trainer.loop, lambda: not asyncio.all_tasks(trainer.loop) and not thread.is_alive())

    assert time.monotonic() - began < 5
    assert trainer.named("stopped") == [("stopped", "OBJECT_DETECTION", "TRAINING_SESSION", "ch")]
    assert ("notice", "experiment_finished") not in world.events
    assert world.events.count(("notice", "out of memory", "CUDA out of memory")) == 1
    assert (world.algorithm.unloaded, world.clients[0].closed, world.loggers[0].closed) == (1, 1, 1)
    assert host.deleted == 1
    posted = posted_entries(world.events)
    assert posted == world.metrics[:len(posted)]
    assert session.training_error is True


def test_a_stop_that_comes_during_an_ocr_metrics_post_ends_the_run_without_a_second_report(machines, trainer, world,
                                                                                           host, monkeypatch):
    world.metrics = [{"epoch": number} for number in range(5)]
    posts = []

    async def post_and_stop(self, metrics):
        # The agent handles a STOP while the logger runs the loop.
        posts.append(metrics)
        if len(posts) == 2:
            asyncio.get_event_loop().create_task(self.stop("ch"))
            await asyncio.sleep(0)

    monkeypatch.setattr(machines.OCRTrainingSession, "post_metrics_update", post_and_stop)
    start(trainer, machines, OCR)

    settle(trainer.loop, lambda: world.loggers and world.loggers[0].closed)
    trainer.loop.run_until_complete(asyncio.sleep(0.02))

    assert len(posts) == 2
    assert trainer.named("stopped") == [("stopped", "OCR", "TRAINING_SESSION", "ch")]
    assert end_of(world.events) == [("stopped", "OCR", "TRAINING_SESSION", "ch"), ("notice", "stopped")]
    assert (world.algorithm.unloaded, world.clients[0].closed) == (1, 1)
