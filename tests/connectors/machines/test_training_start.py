"""Start and stop of the two training sessions: the preparation with its
three workers, what each stage hands on, failures, and a stop at each
point of the preparation."""
import asyncio

import pytest

from fakes.training import DROP, session_arguments as arguments, settle

KINDS = [
    ("ObjectDetectionTrainingSession", "OBJECT_DETECTION", "object-detection", {}),
    ("OCRTrainingSession", "OCR", "ocr", {"zip_weights": True}),
]
OD = "ObjectDetectionTrainingSession"


@pytest.fixture
def launches(machines, monkeypatch):
    """Training runs recorded instead of run: (class name, the eight arguments)."""
    launched = []
    for name, *_ in KINDS:
        async def start_training(self, *args, name=name):
            launched.append((name, args))

        monkeypatch.setattr(getattr(machines, name), "start_training", start_training)
    return launched


def steps(events):
    """The events a start produces, without the workers' own bookkeeping."""
    return [event for event in events if event[0] not in ("posted",)]


@pytest.mark.parametrize("name, subfield, folder, installer_options", KINDS)
def test_a_start_prepares_in_order_and_hands_the_run_its_arguments(machines, trainer, world, launches, name,
                                                                   subfield, folder, installer_options):
    session = trainer.build(getattr(machines, name), arguments(convert_to_tfjs=True))

    trainer.loop.run_until_complete(session.start("ch"))
    trainer.loop.run_until_complete(asyncio.sleep(0))

    assert steps(world.events) == [
        ("notice", "started"),
        ("worker", "algorithm"),
        ("worker", "pull"),
        ("status", "TRAINING_SESSION_EXPERIMENT_API_PULLING_DATASET", 7, "ch"),
        ("worker", "translate"),
        ("get", "yolo", "v3"),
        ("started", subfield, "TRAINING_SESSION", "ch"),
    ]
    algorithm_installer, pull, translation = world.workers
    assert list(algorithm_installer.args_seen.items()) == [
        ("algorithm_name", "yolo"), ("version", "v3"), ("project_id", "project-1"), ("dataset", "cars"),
        ("dataset_id", 11), ("classes", [{"id": 1, "name": "car"}]), ("weights", ["coco"]),
        ("field_path_name", "computer-vision"), ("subfield_path_name", folder),
    ]
    # One record for all three; the label format joins it after the installation.
    assert algorithm_installer.args is pull.args is translation.args
    assert list(pull.args_seen)[-1] == "label_format" and pull.args_seen["label_format"] == "yolo-darknet"
    assert algorithm_installer.options == installer_options
    assert pull.options == {"parallel_files_count": 4}
    assert all(worker.retry is True and worker.remote is algorithm_installer.remote for worker in world.workers)
    remote = algorithm_installer.remote
    assert list(remote) == ["send_status", "send_download_progress", "send_error", "channel_name"]
    assert (remote["send_error"], remote["channel_name"]) == (trainer.send_error, "ch")
    assert world.clients[0].remote is True and session.client is world.clients[0]
    [(launched_name, launched)] = launches
    assert launched_name == name
    assert launched == ("cars", 7, "first", {"lr": 0.01}, "coco",
                        {"convert_to_tfjs": True, "epochs": 2, "batch_size": 4, "device": "cpu"}, 0.05, "ch")
    assert list(launched[5]) == ["convert_to_tfjs", "epochs", "batch_size", "device"]
    assert (session.installing, session.running, session.algorithm) == (False, True, world.algorithm)


@pytest.mark.parametrize(
    "changes, record, options, hyperparameters, weights",
    [
        ({"dataset_id": DROP, "classes": DROP}, {"dataset_id": None, "classes": None, "weights": ["coco"]},
         {"convert_to_tfjs": False, "epochs": 2, "batch_size": 4, "device": "cpu"}, {"lr": 0.01}, "coco"),
        ({"convert_to_tfjs": True, "setup": [{"key": "convert_to_tfjs", "value": False}]}, {},
         {"convert_to_tfjs": False}, {"lr": 0.01}, "coco"),
        ({"hyperparameters": [{"key": "lr", "value": 1}, {"key": "momentum", "value": 0.9},
                              {"key": "lr", "value": 2}]}, {},
         {"convert_to_tfjs": False, "epochs": 2, "batch_size": 4, "device": "cpu"}, {"lr": 2, "momentum": 0.9},
         "coco"),
        ({"setup": [], "hyperparameters": [], "weights": ""}, {"weights": [""]}, {"convert_to_tfjs": False}, {},
         ""),
        ({"weights": ["a.pt", "b.pt"], "dataset_id": None}, {"weights": [["a.pt", "b.pt"]], "dataset_id": None},
         {"convert_to_tfjs": False, "epochs": 2, "batch_size": 4, "device": "cpu"}, {"lr": 0.01}, ["a.pt", "b.pt"]),
    ],
)
def test_session_arguments_become_the_record_and_the_run_options(machines, trainer, world, launches, changes, record,
                                                                 options, hyperparameters, weights):
    session = trainer.build(machines.ObjectDetectionTrainingSession, arguments(**changes))

    trainer.loop.run_until_complete(session.start("ch"))
    trainer.loop.run_until_complete(asyncio.sleep(0))

    for key, value in record.items():
        assert world.workers[0].args[key] == value
    [(_, launched)] = launches
    assert (launched[5], launched[3], launched[4]) == (options, hyperparameters, weights)


ENTRIES = 'must be a list of objects with "key" and "value"'


@pytest.mark.parametrize(
    "changes, text",
    [
        ({"update_interval": DROP}, "missing session argument: update_interval"),
        ({"weights": DROP}, "missing session argument: weights"),
        ({"algorithm": {"path_name": "yolo"}}, "missing session argument: algorithm.version_path_name"),
        ({"algorithm": "yolo"}, 'the session argument algorithm must be an object with "path_name" and '
                                '"version_path_name"'),
        ({"setup": [{"key": "epochs"}]}, "the session argument setup " + ENTRIES),
        ({"hyperparameters": {"lr": 1}}, "the session argument hyperparameters " + ENTRIES),
    ],
)
def test_bad_session_arguments_are_reported_before_any_worker(machines, trainer, world, host, changes, text):
    session = trainer.build(machines.ObjectDetectionTrainingSession, arguments(**changes))

    trainer.loop.run_until_complete(session.start("ch"))

    assert world.events == [("notice", "started"), ("error", text, "ch")]
    assert host.lines == [("dated_error", text)]
    assert (world.clients, world.workers) == ([], [])
    assert (session.installing, session.running) == (False, False)


@pytest.mark.parametrize("changes, what", [
    ({"experiment": "../../../ESCAPED"}, "experiment"),
    ({"experiment": ".."}, "experiment"),
    ({"dataset": "../../../../../ESCAPED-dataset"}, "dataset name"),
    ({"dataset": "a/b"}, "dataset name"),
    ({"algorithm": {"path_name": "../yolo", "version_path_name": "v3"}}, "algorithm name"),
    ({"algorithm": {"path_name": "yolo", "version_path_name": "v3/../.."}}, "algorithm version"),
])
def test_names_that_would_leave_their_folder_are_reported_before_any_worker(machines, trainer, world, changes,
                                                                            what):
    session = trainer.build(machines.ObjectDetectionTrainingSession, arguments(**changes))

    trainer.loop.run_until_complete(session.start("ch"))

    [(kind, text, channel)] = world.events[1:]
    assert kind == "error" and text.endswith("is not a folder name") and f"the {what} " in text
    assert (world.clients, world.workers) == ([], [])


def fail_stage(stage):
    def arrange(world):
        world.failures[stage] = RuntimeError(f"{stage} broke")
    return arrange


def no_record(world):
    world.label_format = None


def no_algorithm(world):
    world.get_error = LookupError("no version v3 of yolo")


@pytest.mark.parametrize(
    "arrange, text, stages, installing",
    [
        (fail_stage("algorithm"), "algorithm broke", ["algorithm"], True),
        (fail_stage("pull"), "pull broke", ["algorithm", "pull"], True),
        (fail_stage("translate"), "translate broke", ["algorithm", "pull", "translate"], True),
        (no_record, "the algorithm yolo is not installed on this machine", ["algorithm"], True),
        (no_algorithm, "no version v3 of yolo", ["algorithm", "pull", "translate"], False),
    ],
)
@pytest.mark.parametrize("name, subfield", [(OD, "OBJECT_DETECTION"), ("OCRTrainingSession", "OCR")])
def test_a_failed_stage_is_reported_nothing_follows_and_a_stop_still_ends_the_session(
        machines, trainer, world, host, launches, arrange, text, stages, installing, name, subfield):
    arrange(world)
    session = trainer.build(getattr(machines, name), arguments())

    trainer.loop.run_until_complete(session.start("ch"))

    assert [worker.stage for worker in world.workers] == stages
    assert world.events[-2:] == [("close",), ("error", text, "ch")]
    assert host.lines == [("dated_error", text)]
    assert not trainer.named("started") and launches == []
    assert (session.installing, session.running) == (installing, False)

    trainer.loop.run_until_complete(session.stop("ch-2"))

    assert world.events[-2:] == [("stopped", subfield, "TRAINING_SESSION", "ch-2"), ("notice", "stopped")]
    assert trainer.session is None and world.clients[0].closed == 1


@pytest.mark.parametrize("stage", ["algorithm", "pull", "translate"])
@pytest.mark.parametrize("name, subfield", [(OD, "OBJECT_DETECTION"), ("OCRTrainingSession", "OCR")])
def test_a_stop_during_a_stage_reports_at_once_and_the_stage_is_cancelled(machines, trainer, world, launches, stage,
                                                                          name, subfield):
    world.durations[stage] = None
    session = trainer.build(getattr(machines, name), arguments())
    starting = trainer.loop.create_task(session.start("ch"))
    settle(trainer.loop, lambda: any(worker.stage == stage for worker in world.workers))

    trainer.loop.run_until_complete(session.stop("stop-ch"))

    assert world.events[-2:] == [("stopped", subfield, "TRAINING_SESSION", "stop-ch"), ("notice", "stopped")]
    assert not world.worker(stage).cancelled
    settle(trainer.loop, starting.done)
    assert world.events[-2:] == [("cancel", stage), ("close",)]
    assert world.workers[-1].stage == stage
    settle(trainer.loop, world.worker(stage).task.done)
    assert not trainer.named("started", "error", "get", "unload") and launches == []
    assert (session.installing, session.running) == (False, False)


def test_a_stop_before_the_installation_runs_is_honoured(machines, trainer, world, launches):
    world.install_gate = trainer.loop.create_future()
    session = trainer.build(machines.ObjectDetectionTrainingSession, arguments())
    starting = trainer.loop.create_task(session.start("ch"))
    settle(trainer.loop, lambda: world.workers)

    # The installer's install() has not returned: `installing` is not set yet.
    trainer.loop.run_until_complete(session.stop("ch"))
    world.install_gate.set_result(None)
    settle(trainer.loop, starting.done)

    # Nothing to hand over to: the stop answers, then closes the client
    # itself, and the installation, once begun, is cancelled.
    assert steps(world.events) == [
        ("notice", "started"), ("worker", "algorithm"),
        ("stopped", "OBJECT_DETECTION", "TRAINING_SESSION", "ch"), ("notice", "stopped"), ("close",),
        ("cancel", "algorithm"),
    ]
    assert launches == [] and (session.installing, session.running) == (False, False)


def test_a_stop_before_the_start_runs_leaves_nothing_to_start(machines, trainer, world, launches):
    session = trainer.build(machines.OCRTrainingSession, arguments())

    trainer.loop.run_until_complete(session.stop())
    trainer.loop.run_until_complete(session.start("ch"))

    assert world.events == [("stopped", "OCR", "TRAINING_SESSION", ""), ("notice", "stopped")]
    assert (world.clients, world.workers, launches) == ([], [], [])


@pytest.mark.parametrize("name, subfield", [(OD, "OBJECT_DETECTION"), ("OCRTrainingSession", "OCR")])
def test_a_stop_of_a_prepared_session_releases_once_and_reports_once(machines, trainer, world, launches, name,
                                                                     subfield):
    session = trainer.build(getattr(machines, name), arguments())
    trainer.loop.run_until_complete(session.start("ch"))
    running_when_reported = []
    stopped_callback = session.session_stopped_callback

    async def watching(*args):
        running_when_reported.append(session.running)
        await stopped_callback(*args)

    session.session_stopped_callback = watching
    del world.events[:]

    trainer.loop.run_until_complete(session.stop("ch"))
    # The agent's shutdown path after a STOP: nothing is released or told twice.
    trainer.loop.run_until_complete(session.stop())

    # The platform hears of the end before the algorithm's release, which
    # may take as long as its server and container take to go.
    assert world.events == [("stopped", subfield, "TRAINING_SESSION", "ch"), ("notice", "stopped"),
                            ("unload",), ("close",)]
    assert running_when_reported == [False]


@pytest.mark.parametrize(
    "changes, text",
    [
        ({"update_interval": 0}, "update_interval must be a number of seconds above 0, not 0"),
        ({"update_interval": "5"}, "update_interval must be a number of seconds above 0, not '5'"),
        ({"download_parallel_files_count": 0},
         "download_parallel_files_count must be a whole number of at least 1, not 0"),
        ({"download_parallel_files_count": 2.5},
         "download_parallel_files_count must be a whole number of at least 1, not 2.5"),
    ],
)
def test_start_values_out_of_range_are_refused_before_anything_starts(machines, agent_of_this_build, host, world,
                                                                      notices, changes, text):
    agent = agent_of_this_build
    start = {"namespace": "TRAINING_SESSION", "channel_name": "ch", "content": {
        "command": "START", "subfield": "OCR",
        "args": {"args": arguments(**changes), "key": "s-1", "project_id": "p-1"}}}

    agent.loop.run_until_complete(agent._MachineClient__on_message(start))
    settle(agent.loop, lambda: agent.ws.sent)
    agent.loop.run_until_complete(asyncio.sleep(0.02))

    assert agent.ws.sent == [{"namespace": "NOTIFICATION", "data": {"type": "ERROR", "message": text},
                              "channel_name": "ch"}]
    assert agent.session is None and (world.events, world.clients) == ([], [])
