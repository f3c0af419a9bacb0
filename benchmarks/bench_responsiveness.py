"""The machine agent's event loop while a session works, against the same
work on its own.

Each scenario runs a real session of the machines module on its event
loop, driven by a recording stand-in for the agent (the STOP reaches the
loop from another thread, as a frame from the platform's socket does):

- translations of 10,000, 100,000 and 1,000,000 images, made by the tests'
  generator (tests/fakes/dataset_maker.py), into YOLO Darknet and into
  YOLOv8 (--formats), inside an object-detection training session's
  translation stage (real DatasetTranslator; the algorithm installation and
  the pull stand in and end at once);
- a pull of 10,000 files of 20 KiB from nginx on 127.0.0.1 (the tests' file
  server when nginx is not installed), inside the same session's pull
  stage (real DatasetInstaller);
- an inference session serving 10 downloads and detections against the
  tests' fake algorithm server taking 500 ms per detection (real
  ObjectDetectionAlgorithm client and URLImage).

Figures, one line per scenario: the loop's longest stall while the stage
runs (a callback due every 5 ms, the most it ran late); how long after its
arrival a STOP is answered and the stage has ended (a second run, the STOP
sent halfway through); the stage's time; the peak memory of the process and
its growth during the stage. Beside each, the figure of the work alone: the
same work driven directly on a plain event loop with the same watcher, no
session or agent (for the detections: detect() called on that loop, as the
session once did), and its own cancel() halfway through. Each run is a
fresh interpreter; best of --rounds runs.

Goals: every stall <= 50 ms, every STOP answered within 100 ms, translation
memory growth <= 100 MB at 1M images.

    PYTHONPATH=src python3 benchmarks/bench_responsiveness.py [--rounds 3] [--workdir DIR] [--tiny]
        [--dataset IMAGES=PATH ...] [--only translations,pull,inference] [--sizes 10000,100000]
        [--formats yolo_darknet,yolov8]

--tiny runs every scenario once at a tiny size (CI). Datasets are kept in
--workdir between runs (default: a temporary folder, removed at the end).
--dataset takes a dataset of that many images already made in the
generator's layout instead of making one: it is only read (the translation
writes beside a link to it, in the workdir).
"""
import argparse
import asyncio
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import types

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "tests")
sys.path.insert(0, HERE)
sys.path.insert(0, TESTS)

FULL = dict(translations=[10_000, 100_000, 1_000_000], pull_files=10_000, detections=10, detect_seconds=0.5)
TINY = dict(translations=[300], pull_files=100, detections=2, detect_seconds=0.5)
TICK = 0.005
STALL_GOAL, STOP_GOAL, MEMORY_GOAL_MB = 0.050, 0.100, 100
MiB = 1024 * 1024


# --- in the child interpreter -----------------------------------------------------------------


def resident_mib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


class Watcher:
    """A callback due every TICK seconds on the loop; `stall` is the most it
    ran late while watching."""

    def __init__(self, loop):
        self.loop = loop
        self.stall = 0.0
        self.watching = False
        self.handle = None

    def start(self):
        self.watching = True
        self.stall = 0.0
        self._schedule()

    def _schedule(self):
        self.due = time.perf_counter() + TICK
        self.handle = self.loop.call_later(TICK, self._tick)

    def _tick(self):
        self.stall = max(self.stall, time.perf_counter() - self.due)
        if self.watching:
            self._schedule()

    def stop(self):
        self.watching = False
        if self.handle is not None:
            self.handle.cancel()
        return self.stall


def arrive_later(loop, delay, deliver, arrivals):
    """From another thread, as a frame from the socket: `deliver()` is handed
    to the loop `delay` seconds from now, the moment that goes to `arrivals`
    (the frame's arrival: the thread itself may get the interpreter lock
    only later, while the loop's thread holds it)."""
    arrivals.append(time.perf_counter() + delay)

    def platform():
        time.sleep(delay)
        loop.call_soon_threadsafe(deliver)

    threading.Thread(target=platform, daemon=True).start()


def run_until(loop, condition, timeout=3600):
    async def wait():
        deadline = time.perf_counter() + timeout
        while not condition():
            if time.perf_counter() > deadline:
                raise SystemExit("the scenario did not finish")
            await asyncio.sleep(0.001)

    loop.run_until_complete(wait())


class Agent:
    """The agent as a training or inference session sees it: records when
    statuses, answers and notices come."""

    def __init__(self):
        self.events = []
        # status -> what to do the moment the session sends it
        self.on_status = {}

    def note(self, *event):
        self.events.append((time.perf_counter(), *event))

    def first(self, kind, content=None):
        for at, *event in self.events:
            if event[0] == kind and (content is None or event[1] == content):
                return at
        return None

    async def started(self, subfield, namespace, channel_name=""):
        self.note("started")

    async def stopped(self, subfield, namespace, channel_name=""):
        self.note("stopped")

    async def status(self, subfield, namespace, content, experiment_id=None, channel_name=""):
        self.note("status", content)
        if content in self.on_status:
            self.on_status.pop(content)()

    async def response(self, subfield, namespace, response_type, content, channel_name=""):
        self.note("response", channel_name)

    async def nothing(self, *args, **kwargs):
        pass

    async def error(self, message, channel_name=""):
        self.note("error", str(message))

    def arguments(self, loop, session_args):
        return ("p-1", "s-1", loop.run_until_complete, loop.create_task, self.started, self.stopped, self.status,
                self.nothing, self.nothing, self.response, self.error, session_args)


class Worker:
    """A preparation worker that ends at once (stage "done") or never."""

    def __init__(self, flag, done):
        self.flag, self.done = flag, done
        self.task = None
        self.error = None
        setattr(self, flag, False)

    async def begin(self):
        setattr(self, self.flag, True)
        self.task = asyncio.get_running_loop().create_task(self.run())

    async def run(self):
        try:
            if not self.done:
                await asyncio.get_running_loop().create_future()
        finally:
            setattr(self, self.flag, False)

    async def cancel(self):
        if self.task is not None:
            self.task.cancel()


def training_world(machines, label_format, pull, translate):
    """Stand-ins for the training session's algorithm runtime and the
    workers that the scenario does not measure."""
    from zimra.__internal.controllers.dataset import setup as dataset_setup

    store = {}

    class AlgorithmInstaller(Worker):
        def __init__(self, args, remote=None, retry=False, **options):
            super().__init__("installing", True)
            store[args["algorithm_name"]] = types.SimpleNamespace(label_format=label_format)

        install = Worker.begin

    class PullStandIn(Worker):
        def __init__(self, args, remote=None, retry=False, parallel_files_count=16):
            super().__init__("installing", True)

        install = Worker.begin

    class TranslatorStandIn(Worker):
        def __init__(self, args, remote=None, retry=False):
            super().__init__("translating", False)

        translate = Worker.begin

    class Algorithm:
        def unload(self):
            pass

    class Client:
        def __init__(self, remote=False):
            pass

        def get(self, name, version=None):
            return Algorithm()

        def close(self):
            pass

    async def no_training(self, *args):
        pass

    # The measured stage is the last one: nothing trains afterwards.
    machines.ObjectDetectionTrainingSession.start_training = no_training
    machines.algorithm_setup = types.SimpleNamespace(AlgorithmInstaller=AlgorithmInstaller)
    machines.algorithms_persistance = types.SimpleNamespace(get=store.get)
    machines.Client = Client
    machines.dataset_setup = types.SimpleNamespace(
        DatasetInstaller=dataset_setup.DatasetInstaller if pull else PullStandIn,
        DatasetTranslator=dataset_setup.DatasetTranslator if translate else TranslatorStandIn)


def training_session(machines, loop, agent, session_args):
    cls = machines.ObjectDetectionTrainingSession
    session = cls(*agent.arguments(loop, session_args))
    name = cls.__name__

    async def notice(kind):
        agent.note("notice", kind)

    for kind in ("started", "stopped", "experiment_finished"):
        setattr(session, f"_{name}__notify_{kind}", lambda kind=kind: notice(kind))
    return session


def session_arguments(dataset, classes=None):
    return {"update_interval": 30, "download_parallel_files_count": 16,
            "algorithm": {"path_name": "yolo", "version_path_name": "v1"}, "dataset": dataset,
            "dataset_id": "d-1", "classes": classes, "experiment": "first", "experiment_id": 7, "weights": "coco",
            "setup": [], "hyperparameters": []}


def stage_in_session(spec):
    """A training session up to the end of its pull or translation stage,
    or to a STOP `stop_after` seconds into the stage."""
    from zimra.__internal.connectors import constants, machines

    if spec["stage"] == "pull":
        from fakes.dataset_store import Connector
        from zimra.__internal.controllers.dataset import setup as dataset_setup

        dataset_setup.dataset_connector = Connector(spec["manifest_url"])
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    agent = Agent()
    training_world(machines, spec.get("label_format", "yolo_darknet"), pull=spec["stage"] == "pull",
                   translate=spec["stage"] == "translate")
    made = []
    real = machines.dataset_setup.DatasetInstaller if spec["stage"] == "pull" else \
        machines.dataset_setup.DatasetTranslator

    def worker(*args, **kwargs):
        made.append(real(*args, **kwargs))
        return made[-1]

    if spec["stage"] == "pull":
        machines.dataset_setup.DatasetInstaller = worker
    else:
        machines.dataset_setup.DatasetTranslator = worker
    session = training_session(machines, loop, agent, session_args=session_arguments(spec["dataset"],
                                                                                        spec.get("classes")))
    prefix = "TRAINING_SESSION_EXPERIMENT_API_"
    begins = prefix + (constants.PULLING_DATASET if spec["stage"] == "pull" else constants.TRANSLATING_DATASET)
    watcher = Watcher(loop)
    arrivals = []
    baseline = resident_mib()
    stage = {}

    def stage_begins():
        # Called inside the session's step that starts the stage: a stage
        # that holds the loop is watched from its first moment.
        stage["began"] = time.perf_counter()
        watcher.start()
        if spec["stop_after"] is not None:
            arrive_later(loop, spec["stop_after"], lambda: loop.create_task(session.stop("stop")), arrivals)

    agent.on_status[begins] = stage_begins

    def ended():
        if made and made[0].task is not None and "ended" not in stage:
            made[0].task.add_done_callback(lambda task: stage.update(ended=time.perf_counter()))
            stage["ended"] = None
        return stage.get("ended") is not None

    starting = loop.create_task(session.start("ch"))
    if spec["stop_after"] is None:
        run_until(loop, ended)
    else:
        run_until(loop, lambda: ended() and starting.done() and agent.first("notice", "stopped") is not None)
    stage_end = stage["ended"]
    stall = watcher.stop()
    result = {"stall": stall, "time": stage_end - stage["began"], "baseline_mib": baseline,
              "failed": repr(made[0].error) if made[0].error is not None and spec["stop_after"] is None else None}
    if spec["stop_after"] is not None:
        answered = agent.first("notice", "stopped")
        result.update(answer=answered - arrivals[0], ended=stage_end - arrivals[0])
    else:
        loop.run_until_complete(session.stop("stop"))
    loop.run_until_complete(asyncio.sleep(0.01))
    return result


def stage_alone(spec):
    """The same work driven directly on a plain loop, or cancelled
    `stop_after` seconds into it."""
    from zimra.__internal.controllers.dataset import setup as dataset_setup

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    # The record a session hands over, in the form the workers take without
    # a session's callbacks.
    args = types.SimpleNamespace(
        algorithm_name="yolo", version="v1", project_id="p-1", dataset=spec["dataset"], dataset_id="d-1",
        classes=spec.get("classes"), weights=["coco"], field_path_name="computer-vision",
        subfield_path_name="object-detection", label_format=spec.get("label_format", "yolo_darknet"))
    if spec["stage"] == "pull":
        from fakes.dataset_store import Connector

        dataset_setup.dataset_connector = Connector(spec["manifest_url"])
        work = dataset_setup.DatasetInstaller(args, retry=True, parallel_files_count=16)
        begin = work.install
    else:
        work = dataset_setup.DatasetTranslator(args, retry=True)
        begin = work.translate
    watcher = Watcher(loop)
    arrivals = []
    baseline = resident_mib()
    began = time.perf_counter()
    watcher.start()
    if spec["stop_after"] is not None:
        # Timed from the start: work that holds the loop may run to its end
        # before begin() returns.
        arrive_later(loop, spec["stop_after"], lambda: loop.create_task(work.cancel()), arrivals)
    loop.run_until_complete(begin())
    ended = {}
    work.task.add_done_callback(lambda task: ended.update(at=time.perf_counter()))
    run_until(loop, lambda: ended)
    stage_end = ended["at"]
    stall = watcher.stop()
    result = {"stall": stall, "time": stage_end - began, "baseline_mib": baseline,
              "failed": repr(work.error) if work.error is not None and spec["stop_after"] is None else None}
    if spec["stop_after"] is not None:
        result["ended"] = stage_end - arrivals[0] if arrivals else 0.0
    return result


def inference(spec):
    """An inference session serving downloads and detections, or the same
    detections driven directly on a plain loop (`alone`)."""
    from fakes.algorithm_server import AlgorithmServer
    from fakes.files import FileServer
    from zimra.computer_vision.object_detection.algorithm import ObjectDetectionAlgorithm
    from zimra.computer_vision.object_detection.utils import URLImage

    with AlgorithmServer() as server, FileServer(record=False) as files:
        server.detect_delay = spec["detect_seconds"]
        with open(os.path.join(TESTS, "..", "examples", "dataset", "train", "images", os.listdir(
                os.path.join(TESTS, "..", "examples", "dataset", "train", "images"))[0]), "rb") as picture:
            files.add("/picture.jpg", picture.read())
        image_url = files.url("/picture.jpg")

        def algorithm():
            return ObjectDetectionAlgorithm("computer-vision", "object-detection", "yolo", server.url, False, "c-1")

        count = spec["detections"]
        if spec["alone"]:
            return inference_alone(algorithm(), URLImage, image_url, count)
        return inference_in_session(spec, algorithm, image_url, count, server)


def inference_alone(algorithm, URLImage, image_url, count):
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    watcher = Watcher(loop)
    baseline = resident_mib()

    async def serve():
        for _ in range(count):
            image = URLImage(image_url)
            await image.download(retry=True)
            algorithm.detect(image)
            image.delete()

    began = time.perf_counter()
    watcher.start()
    loop.run_until_complete(serve())
    return {"stall": watcher.stop(), "time": time.perf_counter() - began, "baseline_mib": baseline, "failed": None}


def inference_in_session(spec, algorithm, image_url, count, server):
    from zimra.__internal.connectors import constants, machines
    from zimra.__internal.utils import system

    system.set_using_raw_code(False)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    class Client:
        def __init__(self, remote=False):
            pass

        def get(self, name, version="default"):
            return algorithm()

        def close(self):
            pass

    class Installer(Worker):
        def __init__(self, args, remote=None, retry=False):
            super().__init__("installing", True)

        install = Worker.begin

    machines.Client = Client
    machines.algorithm_setup = types.SimpleNamespace(AlgorithmInstaller=Installer)
    agent = Agent()
    session = machines.ObjectDetectionInferenceSession(*agent.arguments(loop, {
        "algorithm": {"path_name": "yolo", "version_path_name": "v1"}, "weights": "coco", "device": "cpu"}))

    async def post(status):
        agent.note("post", status)

    session._ObjectDetectionInferenceSession__update_session_status = post
    loop.run_until_complete(session.start("ch"))
    watcher = Watcher(loop)
    baseline = resident_mib()
    arrivals = []

    async def commands():
        for number in range(count):
            await session.execute(constants.DOWNLOAD_IMAGE, {"image_url": image_url}, f"user-{number}")
            await session.execute(constants.DETECT_IMAGE, {}, f"user-{number}")

    def answered():
        return sum(1 for _, kind, *_ in agent.events if kind == "response")

    ended_status = f"{constants.OBJECT_DETECTION}_{constants.INFERENCE_SESSION}_{constants.ENDED}"
    began = time.perf_counter()
    watcher.start()
    loop.run_until_complete(commands())
    result = {"baseline_mib": baseline, "failed": None}
    if spec["stop_after"] is None:
        run_until(loop, lambda: answered() == count or any(kind == "error" for _, kind, *_ in agent.events))
        result.update(stall=watcher.stop(), time=time.perf_counter() - began)
        if answered() != count:
            result["failed"] = [event for event in agent.events if event[1] == "error"]
        loop.run_until_complete(session.stop("stop"))
    else:
        # The STOP comes while the first detection is under way on the server.
        run_until(loop, lambda: any(path == "/detect" for path, _ in server.requests))
        arrive_later(loop, spec["stop_after"], lambda: loop.create_task(session.stop("stop")), arrivals)
        run_until(loop, lambda: agent.first("status", ended_status) is not None)
        answer = agent.first("status", ended_status) - arrivals[0]
        # The given-up detection's late answer must bring no reply.
        loop.run_until_complete(asyncio.sleep(spec["detect_seconds"] + 0.1))
        result.update(stall=watcher.stop(), time=time.perf_counter() - began, answer=answer, ended=answer,
                      late_replies=answered())
    loop.run_until_complete(asyncio.sleep(0.01))
    return result


def child(spec):
    import contextlib

    from fakes.companions import provide_missing

    provide_missing()

    with open(os.devnull, "w") as null, contextlib.redirect_stdout(null):
        if spec["kind"] == "inference":
            result = inference(spec)
        elif spec["alone"]:
            result = stage_alone(spec)
        else:
            result = stage_in_session(spec)
    with open(spec["report"], "w") as report:
        json.dump(result, report)
    # Daemon threads (a detection given up on) end with the process.
    os._exit(0)


# --- the parent --------------------------------------------------------------------------------


def run_child(spec, home):
    report = os.path.join(home, "report.json")
    spec = dict(spec, report=report)
    environment = dict(os.environ, ZIMRA_HOME=home, PYTHONPATH=os.pathsep.join(
        filter(None, [os.environ.get("PYTHONPATH"), TESTS])))
    process = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--child", json.dumps(spec)],
                               env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    errors = process.stderr.read().decode(errors="replace")
    process.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0 or not os.path.exists(report):
        raise SystemExit(f"{spec['kind']} run failed:\n{errors[-3000:]}")
    with open(report) as file:
        result = json.load(file)
    os.remove(report)
    if result.get("failed"):
        raise SystemExit(f"{spec['kind']} run failed: {result['failed']}")
    result["peak_mib"] = usage.ru_maxrss / 1024
    result["growth_mib"] = max(result["peak_mib"] - result["baseline_mib"], 0.0)
    return result


def in_and_out_of_session(rounds, spec, home, prepare):
    """The stage inside a session and alone, run to its end and stopped
    halfway: (work, alone, stopped, alone stopped), each the best of
    `rounds` runs."""
    alone = best(rounds, dict(spec, alone=True), home, prepare)
    work = best(rounds, dict(spec, alone=False), home, prepare)
    halfway = alone["time"] / 2
    alone_stopped = best(rounds, dict(spec, alone=True, stop_after=halfway), home, prepare)
    stopped = best(rounds, dict(spec, alone=False, stop_after=halfway), home, prepare)
    return work, alone, stopped, alone_stopped


def best(rounds, spec, home, prepare):
    """Each figure's best over `rounds` runs."""
    found = []
    for _ in range(rounds):
        prepare()
        found.append(run_child(spec, home))
    return {key: min(run[key] for run in found) for key in found[0] if isinstance(found[0][key], (int, float))}


def ms(seconds):
    return f"{seconds * 1000:.0f} ms"


def report(title, where, work, alone, stopped, alone_stopped, memory_goal=None):
    goals = [f"stall {'<=' if work['stall'] <= STALL_GOAL else '>'} 50 ms",
             f"STOP {'<=' if stopped['answer'] <= STOP_GOAL else '>'} 100 ms"]
    if memory_goal is not None:
        goals.append(f"memory growth {'<=' if work['growth_mib'] <= memory_goal else '>'} {memory_goal} MB")
    def after(seconds):
        return f"{ms(seconds)} after it" if seconds >= 0 else "before it arrived"

    cancel = f"its cancel, the work ended {after(alone_stopped['ended'])}" if alone_stopped else "no cancel"
    print(f"{title} ({where}): longest loop stall {ms(work['stall'])} (alone {ms(alone['stall'])}); "
          f"STOP answered in {ms(stopped['answer'])}, the stage ended {after(stopped['ended'])} (alone: {cancel}); "
          f"time {work['time']:.2f} s (alone {alone['time']:.2f} s, ratio {work['time'] / alone['time']:.2f}); "
          f"peak memory {work['peak_mib']:.0f} MiB, growth {work['growth_mib']:.0f} MiB (alone {alone['peak_mib']:.0f}"
          f" MiB, growth {alone['growth_mib']:.0f} MiB); goals: {', '.join(goals)}", flush=True)


def translations(sizes, layouts, rounds, workdir, ready):
    from fakes.dataset_maker import make_dataset

    for images in sizes:
        home = os.path.join(workdir, f"translation-{images}")
        formats = os.path.join(home, ".zimra", "computer-vision", "object-detection", "datasets", "cars", "formats")
        source = os.path.join(formats, "zimra")
        if images in ready:
            os.makedirs(formats, exist_ok=True)
            if not os.path.lexists(source):
                os.symlink(os.path.abspath(ready[images]), source)
        elif not os.path.isdir(source):
            make_dataset(source, per_split=-(-images // 3), boxes=(1, 5))

        def clean():
            for name in os.listdir(formats):
                if name != "zimra":
                    shutil.rmtree(os.path.join(formats, name), ignore_errors=True)

        for label_format in layouts:
            spec = dict(kind="translation", stage="translate", dataset="cars", stop_after=None,
                        label_format=label_format)
            work, alone, stopped, alone_stopped = in_and_out_of_session(rounds, spec, home, clean)
            clean()
            report(f"translation of {images:,} images into {label_format}", "training session's translation stage",
                   work, alone, stopped, alone_stopped, MEMORY_GOAL_MB if images >= 1_000_000 else None)


def pull(files, rounds, workdir):
    from fakes.dataset_store import CLASSES
    from fakes.files import FileServer
    from nginx_peer import Nginx, find_peers

    home = os.path.join(workdir, "pull")
    served = os.path.join(workdir, "served")
    os.makedirs(os.path.join(served, "files"), exist_ok=True)
    source = os.path.join(served, "one.bin")
    with open(source, "wb") as file:
        file.write(os.urandom(20 * 1024))
    with open(source, "rb") as file:
        etag = hashlib.md5(file.read()).hexdigest()
    names = {}
    for number in range(files):
        link = os.path.join(served, "files", str(number))
        if not os.path.lexists(link):
            os.symlink(source, link)
        names[f"train/images/{number:05}.jpg"] = f"/files/{number}"
    _, nginx = find_peers()
    server = Nginx(served, nginx) if nginx else None
    python_server = None
    if server is None:
        python_server = FileServer(record=False).start()
        for path in names.values():
            python_server.add_file(path, source)
    try:
        base = server.__enter__().base_url if server else python_server.base_url
        manifest = os.path.join(served, "manifest.json")
        with open(manifest, "w") as file:
            json.dump({"files": {name: {"url": base + path, "etag": etag} for name, path in names.items()},
                       "classes": CLASSES}, file)
        if python_server:
            python_server.add_file("/manifest.json", manifest)
        dataset = os.path.join(home, ".zimra", "computer-vision", "object-detection", "datasets", "cats")

        def clean():
            shutil.rmtree(dataset, ignore_errors=True)

        spec = dict(kind="pull", stage="pull", dataset="cats", classes=CLASSES, stop_after=None,
                    manifest_url=base + "/manifest.json")
        work, alone, stopped, alone_stopped = in_and_out_of_session(rounds, spec, home, clean)
        clean()
        where = "training session's pull stage, " + ("nginx" if server else "the tests' file server")
        report(f"pull of {files:,} files of 20 KiB", where, work, alone, stopped, alone_stopped)
    finally:
        if server:
            server.__exit__(None, None, None)
        if python_server:
            python_server.stop()


def detections(count, seconds, rounds, workdir):
    home = os.path.join(workdir, "inference")
    os.makedirs(home, exist_ok=True)
    spec = dict(kind="inference", detections=count, detect_seconds=seconds, stop_after=None)
    alone = best(rounds, dict(spec, alone=True), home, lambda: None)
    work = best(rounds, dict(spec, alone=False), home, lambda: None)
    stopped = best(rounds, dict(spec, alone=False, stop_after=0.1), home, lambda: None)
    report(f"{count} detections at {seconds * 1000:.0f} ms each", "inference session's queue", work, alone, stopped,
           None)
    print(f"  replies after the STOP from the detection it gave up on: {stopped['late_replies']:.0f} (expected 0)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--workdir", help="keeps the generated datasets between runs")
    parser.add_argument("--tiny", action="store_true", help="every scenario once, at a tiny size")
    parser.add_argument("--dataset", action="append", default=[], metavar="IMAGES=PATH",
                        help="a ready dataset of that many images, only read")
    parser.add_argument("--only", default="translations,pull,inference", help="the scenarios to run")
    parser.add_argument("--sizes", help="the translations' sizes, comma-separated")
    parser.add_argument("--formats", default="yolo_darknet,yolov8", help="the translations' layouts, comma-separated")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.child:
        child(json.loads(options.child))
        return
    ready = {}
    for given in options.dataset:
        images, _, path = given.partition("=")
        if not images.isdigit() or not os.path.isdir(path):
            parser.error(f"--dataset takes IMAGES=PATH of a folder, not {given!r}")
        ready[int(images)] = path
    only = set(options.only.split(","))
    if only - {"translations", "pull", "inference"}:
        parser.error(f"--only takes translations, pull and inference, not {options.only!r}")
    sizes = dict(TINY if options.tiny else FULL)
    if options.sizes:
        sizes["translations"] = [int(size) for size in options.sizes.split(",")]
    rounds = 1 if options.tiny else options.rounds
    workdir = options.workdir or tempfile.mkdtemp(prefix="bench-responsiveness-")
    os.makedirs(workdir, exist_ok=True)
    try:
        if "translations" in only:
            translations(sizes["translations"], options.formats.split(","), rounds, workdir, ready)
        if "pull" in only:
            pull(sizes["pull_files"], rounds, workdir)
        if "inference" in only:
            detections(sizes["detections"], sizes["detect_seconds"], rounds, workdir)
    finally:
        if not options.workdir:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
