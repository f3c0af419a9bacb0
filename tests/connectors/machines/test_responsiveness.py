"""The sessions keep the agent's loop free: every slow call (a platform
request, starting or unloading the algorithm, a detection, a training call)
waits on a worker thread while the loop goes on, a preparation stage ends on
its worker's end or on a STOP at once, and a STOP is answered before what
it ends has wound down.

Slow calls are fakes that look whether the loop runs while they are in
progress (fakes/loop_probe.py) or that wait for the test to let them return,
so each test states an order of events, never a duration."""
import asyncio
import threading

import pytest

from fakes.agent import RecordingAgent
from fakes.loop_probe import LoopProbe
from fakes.training import session_arguments, settle

INFERENCE = {"algorithm": {"path_name": "yolo", "version_path_name": "v8"}, "weights": "coco", "device": "cpu"}
PREFIX = "object-detection~_inference-session~_"
STATUS_POSTS = "/projects/{project_id}/inference/sessions/{key}/status/set/"
EXPERIMENT = "/projects/{project_id}/training/sessions/{key}/experiments/{experiment_id}/"


def status(name):
    return PREFIX + name + "~"


@pytest.fixture
def probe(loop):
    return LoopProbe(loop)


@pytest.fixture
def inference(machines, loop, odd_constants, status_platform, runtime, session_log, raw_code):
    """make() -> an inference session of the module's own class, with its
    recording agent; sessions left serving are stopped at the end."""
    made = []

    def make():
        agent = RecordingAgent(timeline=status_platform.timeline)
        session = machines.ObjectDetectionInferenceSession(*agent.arguments(loop, INFERENCE))
        session.agent = agent
        made.append(session)
        return session

    yield make
    for session in made:
        session.running = False
        session._ObjectDetectionInferenceSession__work.set()
    for event in runtime.hold.values():
        event.set()
    loop.run_until_complete(asyncio.sleep(0.01))


def run_until(loop, condition):
    settle(loop, condition, timeout=15)


def serve(loop, session, *commands):
    """Hands the commands over as the agent does, without waiting for them."""
    for command, args, channel in commands:
        loop.run_until_complete(session.execute(command, args, channel))


def test_an_inference_session_waits_for_its_slow_calls_while_the_loop_goes_on(inference, loop, probe, runtime,
                                                                             status_platform):
    runtime.probe = probe

    def probed_post(request, params):
        probe.note("post " + request.json()["status"])
        return {}

    status_platform.route("POST", STATUS_POSTS, probed_post)
    session = inference()

    loop.run_until_complete(session.start("ch"))
    serve(loop, session, ("download-image~", {"image_url": "a.png"}, "A"), ("detect-image~", {}, "A"))
    run_until(loop, lambda: any(entry[0] == "response" for entry in session.agent.timeline))
    loop.run_until_complete(session.stop("s"))

    assert probe.names == ["post STARTING", "get", "load_weights", "to_cpu", "post RUNNING", "detect",
                           "post STOPPING", "post OFF", "unload", "close"]
    assert probe.held == []


def test_a_stop_during_a_detection_is_answered_before_it_ends_and_its_result_is_dropped(inference, loop, runtime):
    runtime.hold["detect"] = threading.Event()
    session = inference()
    loop.run_until_complete(session.start("ch"))
    serve(loop, session, ("download-image~", {"image_url": "a.png"}, "A"), ("detect-image~", {}, "A"))
    run_until(loop, lambda: ("detect", "a.png") in runtime.calls)

    loop.run_until_complete(session.stop("s"))

    assert ("status", status("ended"), "s") in session.agent.timeline
    assert ("returned", "detect") not in runtime.calls
    [image] = runtime.images
    # The detection may still read its image: it stays until the detection ends.
    assert not image.deleted and session.images == {}

    runtime.hold["detect"].set()
    run_until(loop, lambda: image.deleted)

    assert runtime.calls.index(("returned", "detect")) < runtime.calls.index(("delete", "a.png"))
    loop.run_until_complete(asyncio.sleep(0.01))
    assert not [entry for entry in session.agent.timeline if entry[0] in ("response", "error")]


def test_a_stop_while_the_weights_load_is_answered_at_once_and_the_start_lets_go_of_them(inference, loop,
                                                                                        runtime):
    runtime.hold["load_weights"] = threading.Event()
    session = inference()
    starting = loop.create_task(session.start("ch"))
    run_until(loop, lambda: "load_weights" in runtime.names())

    loop.run_until_complete(session.stop("s"))

    assert session.agent.timeline[-1] == ("status", status("ended"), "s")
    assert ("returned", "load_weights") not in runtime.calls

    runtime.hold["load_weights"].set()
    run_until(loop, starting.done)

    # The start says nothing more, and unloads what finished loading after
    # the stop's own release.
    assert session.agent.timeline[-1] == ("status", status("ended"), "s") and starting.exception() is None
    after = runtime.names()[runtime.calls.index(("returned", "load_weights")):]
    assert after == ["returned", "unload", "close"]


def test_the_answer_to_an_inference_stop_does_not_wait_for_the_release(inference, loop, runtime):
    session = inference()
    loop.run_until_complete(session.start("ch"))
    runtime.hold["unload"] = threading.Event()

    stopping = loop.create_task(session.stop("s"))
    run_until(loop, lambda: "unload" in runtime.names())

    assert session.agent.timeline[-1] == ("status", status("ended"), "s")
    assert not stopping.done()
    runtime.hold["unload"].set()
    run_until(loop, stopping.done)
    assert runtime.names()[-3:] == ["unload", "returned", "close"]


# --- training sessions ---------------------------------------------------------


@pytest.fixture
def frozen_clock(machines, trainer, monkeypatch):
    """The module's asyncio with a sleep that never ends: code that polls
    on a clock makes no progress."""
    from fakes.quick_polls import scaled

    async def never(seconds, *rest):
        await asyncio.get_running_loop().create_future()

    clock = scaled(asyncio, "sleep", 1)
    clock.sleep = never
    monkeypatch.setattr(machines, "asyncio", clock)


KINDS = [("ObjectDetectionTrainingSession", "OBJECT_DETECTION"), ("OCRTrainingSession", "OCR")]


@pytest.fixture
def no_runs(machines, monkeypatch):
    for name, _ in KINDS:
        async def start_training(self, *args):
            pass

        monkeypatch.setattr(getattr(machines, name), "start_training", start_training)


@pytest.mark.parametrize("name, subfield", KINDS)
def test_a_preparation_goes_on_when_its_workers_end_without_a_clock(machines, trainer, world, no_runs,
                                                                   frozen_clock, name, subfield):
    world.durations = {"algorithm": 0.01, "pull": 0.01, "translate": 0.01}
    session = trainer.build(getattr(machines, name), session_arguments())

    starting = trainer.loop.create_task(session.start("ch"))
    settle(trainer.loop, starting.done)

    assert trainer.named("started") == [("started", subfield, "TRAINING_SESSION", "ch")]


@pytest.mark.parametrize("stage", ["algorithm", "pull", "translate"])
def test_a_stop_cancels_the_stage_under_way_without_a_clock(machines, trainer, world, frozen_clock, stage):
    world.durations[stage] = None
    session = trainer.build(machines.ObjectDetectionTrainingSession, session_arguments())
    starting = trainer.loop.create_task(session.start("ch"))
    settle(trainer.loop, lambda: any(worker.stage == stage for worker in world.workers))

    trainer.loop.run_until_complete(session.stop("s"))
    settle(trainer.loop, starting.done)

    worker = world.worker(stage)
    assert worker.cancelled and worker.task.done()
    assert world.events[-2:] == [("cancel", stage), ("close",)]


RUNS = [("ObjectDetectionTrainingSession", True, ["get", "train", "unload", "close"]),
        ("ObjectDetectionTrainingSession", False, ["get"] + ["next entry"] * 2 + ["unload", "close"]),
        ("OCRTrainingSession", True, ["get", "train", "unload", "close"])]


@pytest.mark.parametrize("name, raw_code, calls", RUNS)
def test_a_training_session_waits_for_its_slow_calls_while_the_loop_goes_on(machines, trainer, world, host, probe,
                                                                           name, raw_code, calls):
    host.raw_code = raw_code
    world.probe = probe
    world.hold["train"] = threading.Event()
    session = trainer.build(getattr(machines, name), session_arguments(update_interval=30))
    trainer.loop.run_until_complete(session.start("ch"))
    settle(trainer.loop, lambda: "train" in probe.names or len(trainer.named("metrics")) == 2)

    trainer.loop.run_until_complete(session.stop("s"))
    world.hold["train"].set()
    settle(trainer.loop, lambda: not asyncio.all_tasks(trainer.loop))

    assert probe.names == calls and probe.held == []


@pytest.mark.parametrize("name, subfield", KINDS)
def test_the_answer_to_a_training_stop_does_not_wait_for_the_release(machines, trainer, world, host, no_runs, name,
                                                                    subfield):
    session = trainer.build(getattr(machines, name), session_arguments())
    trainer.loop.run_until_complete(session.start("ch"))
    world.hold["unload"] = threading.Event()

    stopping = trainer.loop.create_task(session.stop("s"))
    settle(trainer.loop, lambda: ("unload",) in world.events)

    assert world.events[-3:] == [("stopped", subfield, "TRAINING_SESSION", "s"), ("notice", "stopped"), ("unload",)]
    assert not stopping.done()
    world.hold["unload"].set()
    settle(trainer.loop, stopping.done)
    assert world.events[-2:] == [("returned", "unload"), ("close",)]


@pytest.mark.parametrize("name", ["ObjectDetectionTrainingSession", "OCRTrainingSession"])
def test_the_experiment_notices_reach_the_platform_while_the_loop_goes_on(machines, loop, world, host, probe,
                                                                          status_platform, name):
    for ending in ("started", "stopped", "finished", "metrics/update"):
        def probed(request, params, ending=ending):
            probe.note(ending)
            return {}

        status_platform.route("POST", EXPERIMENT + ending + "/", probed)
    from fakes.training import RecordingAgent as TrainingAgent

    agent = TrainingAgent(loop)
    session = agent.build(getattr(machines, name), session_arguments())

    loop.run_until_complete(getattr(session, f"_{name}__notify_started")())
    loop.run_until_complete(session.post_metrics_update([{"epoch": 1}]))
    loop.run_until_complete(session.stop("s"))

    assert probe.names == ["started", "metrics/update", "stopped"] and probe.held == []


def test_a_stop_during_a_long_translation_is_answered_before_it_ends_and_leaves_nothing(machines, trainer, world,
                                                                                       no_runs, monkeypatch):
    """The real translator on a dataset of the project's generator: long
    enough that it still converts when a STOP sent at its first status is
    handled, whatever the machine's speed."""
    import os
    import types

    from fakes.dataset_maker import make_dataset
    from zimra.__internal.connectors import constants
    from zimra.__internal.controllers.dataset import setup as dataset_setup
    from zimra.__internal.data import config as data_config

    formats = os.path.join(data_config.get_system_folder_path(), "computer-vision", "object-detection", "datasets",
                           "cars", "formats")
    make_dataset(os.path.join(formats, data_config.dataset_format_path_name), per_split=10000, boxes=(1, 5))
    world.label_format = "yolo_darknet"
    translators = []

    def translator(*args, **kwargs):
        made = dataset_setup.DatasetTranslator(*args, **kwargs)
        begin = made.translate

        async def translate():
            await begin()
            made.task.add_done_callback(lambda task: world.events.append(("translation ended",)))

        made.translate = translate
        translators.append(made)
        return made

    monkeypatch.setattr(machines, "dataset_setup", types.SimpleNamespace(
        DatasetInstaller=world.dataset_setup.DatasetInstaller, DatasetTranslator=translator))
    prefix = "TRAINING_SESSION_EXPERIMENT_API_"

    async def send_status(subfield, namespace, content, experiment_id=None, channel_name=""):
        world.events.append(("status", content))
        if content == prefix + constants.TRANSLATING_DATASET:
            trainer.loop.create_task(session.stop("stop-ch"))

    async def notify_stopped(self):
        world.events.append(("notice", "stopped", "while translating" if not translators[0].task.done() else
                             "after the translation"))

    monkeypatch.setattr(machines.ObjectDetectionTrainingSession, "_ObjectDetectionTrainingSession__notify_stopped",
                        notify_stopped)
    trainer.send_status = send_status
    session = trainer.build(machines.ObjectDetectionTrainingSession, session_arguments())

    starting = trainer.loop.create_task(session.start("ch"))
    settle(trainer.loop, lambda: starting.done() and ("translation ended",) in world.events, timeout=120)

    assert ("notice", "stopped", "while translating") in world.events
    assert ("status", prefix + constants.DATASET_TRANSLATED) not in world.events
    assert translators[0].error is not None and not translators[0].translating
    # Neither an output nor a staging folder: only the pulled dataset.
    assert os.listdir(formats) == [data_config.dataset_format_path_name]
    assert not trainer.named("started")


@pytest.mark.parametrize("slow", ["post", "account read"])
def test_status_posts_reach_the_platform_in_the_order_the_session_made_them(inference, loop, runtime,
                                                                           status_platform, monkeypatch, slow):
    """A STOP while the STARTING post is still on its way, or still reading
    the account to make its request: the later posts wait for it, so the
    platform's last word is OFF."""
    import time

    from fakes.credentials import Credentials
    from zimra.__internal.utils import http

    held, arrived, completed = threading.Event(), [], []

    def post(request, params):
        status = request.json()["status"]
        arrived.append(status)
        if status == "STARTING" and slow == "post":
            held.wait(timeout=10)
        completed.append(status)
        return {}

    class SlowFirstRead(Credentials):
        def get_authorization_token(self):
            if "STARTING" not in arrived:
                arrived.append("STARTING")
                held.wait(timeout=10)
            return super().get_authorization_token()

    if slow == "account read":
        credentials = SlowFirstRead(token=status_platform.token)
        monkeypatch.setattr(http, "accounts", credentials)
        monkeypatch.setattr(http, "authentication", credentials)
    status_platform.route("POST", STATUS_POSTS, post)
    runtime.install_plan = "hold"
    session = inference()
    starting = loop.create_task(session.start("ch"))
    run_until(loop, lambda: arrived == ["STARTING"])

    stopping = loop.create_task(session.stop("s"))
    # Long enough for a post that did not wait to get there.
    deadline = time.monotonic() + 0.5
    run_until(loop, lambda: len(arrived) > 1 or time.monotonic() > deadline)
    held.set()
    run_until(loop, lambda: stopping.done() and starting.done())

    assert completed == ["STARTING", "STOPPING", "OFF"]


IMPORTS_OFF_THE_LOOP = """
import asyncio, sys, threading, types
sys.path.insert(0, sys.argv[1])
imported_on = []

class Watch:
    def find_spec(self, name, path=None, target=None):
        if name == "cv2":
            imported_on.append("the loop's thread" if threading.current_thread() is threading.main_thread()
                               else "a worker thread")
        return None

sys.meta_path.insert(0, Watch())
from zimra.__internal.connectors import machines
from fakes.agent import RecordingAgent
from fakes.algorithms import AlgorithmKit

kit = AlgorithmKit()
machines.Client = kit.Client
machines.algorithm_setup = types.SimpleNamespace(AlgorithmInstaller=kit.AlgorithmInstaller)

async def post(self, status):
    pass

machines.ObjectDetectionInferenceSession._ObjectDetectionInferenceSession__update_session_status = post
loop = asyncio.new_event_loop()
asyncio.set_event_loop(loop)
session = machines.ObjectDetectionInferenceSession(*RecordingAgent().arguments(loop, {
    "algorithm": {"path_name": "yolo", "version_path_name": "v8"}, "weights": "coco", "device": "cpu"}))
loop.run_until_complete(session.start("ch"))
print(sorted(set(imported_on)))
"""


def test_the_image_libraries_load_off_the_loop_before_the_first_command():
    """OpenCV and numpy take a while to import; the first image command
    would otherwise import them on the loop's thread."""
    import os
    import subprocess
    import sys

    from fakes.processes import package_root

    tests = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    done = subprocess.run([sys.executable, "-c", IMPORTS_OFF_THE_LOOP, tests], capture_output=True, text=True,
                          timeout=120, env=dict(os.environ, PYTHONPATH=package_root()))

    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == "['a worker thread']"


@pytest.mark.parametrize("session_kind", ["inference", "ObjectDetectionTrainingSession", "OCRTrainingSession"])
def test_the_platform_requests_read_the_stored_account_off_the_loop(machines, loop, world, host, inference, runtime,
                                                                    status_platform, probe, monkeypatch,
                                                                    session_kind):
    """Making an authenticated request reads the account store (on first
    use it opens the store and imports its database layer): the sessions
    make their requests where they post them, on a worker thread."""
    from fakes.credentials import Credentials
    from zimra.__internal.utils import http

    class ProbedCredentials(Credentials):
        def at_least_one_exists(self):
            probe.note("account")
            return super().at_least_one_exists()

        def get_authorization_token(self):
            probe.note("token")
            return super().get_authorization_token()

    credentials = ProbedCredentials(token=status_platform.token)
    monkeypatch.setattr(http, "accounts", credentials)
    monkeypatch.setattr(http, "authentication", credentials)
    if session_kind == "inference":
        session = inference()
        loop.run_until_complete(session.start("ch"))
        loop.run_until_complete(session.stop("s"))
    else:
        from fakes.training import RecordingAgent as TrainingAgent

        for ending in ("started", "stopped", "metrics/update"):
            status_platform.route("POST", EXPERIMENT + ending + "/", lambda request, params: {})
        session = TrainingAgent(loop).build(getattr(machines, session_kind), session_arguments())
        loop.run_until_complete(getattr(session, f"_{session_kind}__notify_started")())
        loop.run_until_complete(session.post_metrics_update([{"epoch": 1}]))
        loop.run_until_complete(session.stop("s"))

    assert "token" in probe.names and probe.held == []


@pytest.mark.parametrize("name, subfield", KINDS)
def test_a_stop_while_the_training_algorithm_starts_is_answered_at_once_and_the_late_algorithm_goes(
        machines, trainer, world, host, no_runs, name, subfield):
    world.hold["get"] = threading.Event()
    session = trainer.build(getattr(machines, name), session_arguments())
    starting = trainer.loop.create_task(session.start("ch"))
    settle(trainer.loop, lambda: any(event[0] == "get" for event in world.events))

    trainer.loop.run_until_complete(session.stop("s"))

    assert ("stopped", subfield, "TRAINING_SESSION", "s") in world.events
    assert ("returned", "get") not in world.events
    world.hold["get"].set()
    settle(trainer.loop, starting.done)

    after = world.events[world.events.index(("returned", "get")):]
    assert [event[0] for event in after] == ["returned", "unload", "close"]
    assert not trainer.named("started") and starting.exception() is None


def test_the_slow_step_report_names_a_step_of_ours_and_not_a_tests_own(machines, agent_loop):
    """The suite's check itself: a fake that blocks inside a session's
    coroutine holds the loop in a step of ours; a test's own blocking
    coroutine is none of ours."""
    import time

    from fakes.agent import RecordingAgent
    from fakes.slow_steps import SlowSteps

    agent = RecordingAgent()
    session = machines.ObjectDetectionInferenceSession(*agent.arguments(agent_loop, INFERENCE))

    async def blocking_status(*args, **kwargs):
        time.sleep(0.1)

    async def tests_own():
        time.sleep(0.1)

    with SlowSteps(agent_loop, 0.05) as report:
        session.session_send_status = blocking_status
        agent_loop.run_until_complete(session.send_status("x"))
        agent_loop.run_until_complete(tests_own())

    # One report: the session's step, not the test's.
    [(handle, seconds)] = report.found
    # Under load, part of the sleep may be left out as other threads' wait
    # for a processor: the step is reported, if not always at its full time.
    assert seconds >= 0.05 and "tests_own" not in handle
