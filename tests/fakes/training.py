"""What a training session drives, for its tests: the three preparation
workers, the algorithm runtime (client, algorithm object, training loggers)
and the algorithm store, all recording what they are asked.

`TrainingWorld` holds one of everything and the script the fakes follow:

    world.durations[stage]   seconds a worker runs ("algorithm", "pull",
                             "translate"); None holds it until cancelled
    world.failures[stage]    an exception the worker keeps in `error`
    world.metrics            the entries the algorithm's training produces
    world.epoch_seconds      pause after each entry of a threaded training
    world.train_error        raised by the training call after its entries
    world.label_format       stored for the algorithm once it is installed
                             (None leaves the store without a record)
    world.install_gate       a future the algorithm installer's install()
                             awaits before the installation begins
    world.probe              a LoopProbe that notes, inside the client's get
                             and close and the algorithm's train, stream and
                             unload, whether the loop went on meanwhile
    world.hold[name]         a threading.Event such a call waits for (at most
                             10 s); ("returned", name) is recorded after it

Workers follow the one failure convention of the real ones: their busy
flag drops however they end, and a failure stays in `error`. The
algorithm's training ends early once the algorithm is unloaded, as a
runtime that frees the model does (and then raises `train_error`, if set).
"""
import asyncio
import threading
import time
import types

from fakes.loop_probe import slow_call

STAGES = ("algorithm", "pull", "translate")
DROP = object()


def session_arguments(**changes):
    """START arguments of a training session; DROP leaves a key out."""
    args = {
        "update_interval": 0.05,
        "download_parallel_files_count": 4,
        "algorithm": {"path_name": "yolo", "version_path_name": "v3"},
        "dataset": "cars",
        "dataset_id": 11,
        "classes": [{"id": 1, "name": "car"}],
        "experiment": "first",
        "experiment_id": 7,
        "weights": "coco",
        "setup": [{"key": "epochs", "value": 2}, {"key": "batch_size", "value": 4}, {"key": "device", "value": "cpu"}],
        "hyperparameters": [{"key": "lr", "value": 0.01}],
    }
    for key, value in changes.items():
        if value is DROP:
            args.pop(key)
        else:
            args[key] = value
    return args


def settle(loop, done, timeout=5.0):
    """Runs the loop until `done()` holds."""
    deadline = time.monotonic() + timeout
    while not done():
        assert time.monotonic() < deadline, "timed out"
        loop.run_until_complete(asyncio.sleep(0.005))


class FakeWorker:
    stage = flag = None

    def __init__(self, world, args, remote=None, retry=False, **options):
        self.world = world
        self.args = args
        self.args_seen = dict(args)  # the record as it was when handed over
        self.remote = remote
        self.retry = retry
        self.options = options
        self.task = None
        self.error = None
        self.cancelled = False
        setattr(self, self.flag, False)
        world.workers.append(self)
        world.events.append(("worker", self.stage))

    async def _begin(self):
        setattr(self, self.flag, True)
        self.task = asyncio.get_event_loop().create_task(self._run())

    async def _run(self):
        try:
            duration = self.world.durations[self.stage]
            if duration is None:
                await asyncio.get_event_loop().create_future()
            await asyncio.sleep(duration)
            failure = self.world.failures.get(self.stage)
            if failure is not None:
                raise failure
            self._finish()
        except BaseException as error:
            self.error = error
            if not isinstance(error, Exception):
                raise
        finally:
            setattr(self, self.flag, False)

    def _finish(self):
        pass

    async def cancel(self):
        self.cancelled = True
        self.world.events.append(("cancel", self.stage))
        if self.task is not None:
            self.task.cancel()


class FakeAlgorithmInstaller(FakeWorker):
    stage, flag = "algorithm", "installing"

    async def install(self):
        if self.world.install_gate is not None:
            await self.world.install_gate
        await self._begin()

    def _finish(self):
        if self.world.label_format is not None:
            self.world.store[self.args["algorithm_name"]] = types.SimpleNamespace(
                label_format=self.world.label_format)


class FakeDatasetInstaller(FakeWorker):
    stage, flag = "pull", "installing"

    def __init__(self, world, args, remote=None, retry=False, parallel_files_count=500, max_tries=100):
        super().__init__(world, args, remote, retry, parallel_files_count=parallel_files_count)

    async def install(self):
        await self._begin()
        await self.remote["send_status"]("PULLING_DATASET", self.remote["channel_name"])


class FakeDatasetTranslator(FakeWorker):
    stage, flag = "translate", "translating"

    async def translate(self):
        await self._begin()


class FakeAlgorithm:
    def __init__(self, world, name, version):
        self.world = world
        self.name, self.version = name, version
        self.logger = None
        self.unloaded = 0
        self.train_calls = []
        self.train_threads = []

    def get_code_path(self):
        return "/algorithms/" + self.name

    def set_logger(self, logger):
        self.logger = logger

    def train(self, dataset, experiment, hyperparameters, weights, *kwargs, **options):
        self.train_calls.append((dataset, experiment, hyperparameters, weights, kwargs, options))
        self.train_threads.append(threading.current_thread())
        if options:
            return self._stream()
        self.world.slow_part("train")
        for entry in self.world.metrics:
            if self.unloaded:
                break
            self.logger.log(dict(entry))
            time.sleep(self.world.epoch_seconds)
        if self.world.train_error is not None:
            raise self.world.train_error
        return None

    def _stream(self):
        for entry in self.world.metrics:
            self.world.slow_part("next entry")
            yield dict(entry)
        if self.world.train_error is not None:
            raise self.world.train_error

    def unload(self):
        self.unloaded += 1
        self.world.events.append(("unload",))
        self.world.slow_part("unload")


class FakeClient:
    def __init__(self, world, remote=True):
        self.world = world
        self.remote = remote
        self.closed = 0
        world.clients.append(self)

    def get(self, name, version=None):
        self.world.events.append(("get", name, version))
        self.world.slow_part("get")
        if self.world.get_error is not None:
            raise self.world.get_error
        algorithm = FakeAlgorithm(self.world, name, version)
        self.world.algorithms.append(algorithm)
        return algorithm

    def close(self):
        self.closed += 1
        self.world.events.append(("close",))
        self.world.slow_part("close")


class FakeObjectDetectionLogger:
    """Gathers entries from the training thread; the session takes them
    under the same lock."""

    def __init__(self, world, create_task, token, project_id, key, experiment_id, upload_tfjs=False):
        self.arguments = (create_task, token, project_id, key, experiment_id)
        self.upload_tfjs = upload_tfjs
        self.lock = threading.Lock()
        self.buffer = []
        self.closed = 0
        world.loggers.append(self)

    def log(self, entry):
        with self.lock:
            self.buffer.append(entry)

    def close(self):
        self.closed += 1


class FakeOCRLogger:
    """Posts each entry at once, running the session's post to completion
    on the loop from inside the training call."""

    def __init__(self, world, run_until_complete, post_metrics_update, token, project_id, key, experiment_id,
                 update_interval=None):
        self.arguments = (run_until_complete, post_metrics_update, token, project_id, key, experiment_id)
        self.update_interval = update_interval
        self.closed = 0
        world.loggers.append(self)

    def log(self, entry):
        run_until_complete, post_metrics_update = self.arguments[:2]
        run_until_complete(post_metrics_update([entry]))

    def close(self):
        self.closed += 1


class TrainingWorld:
    def __init__(self):
        self.durations = {stage: 0.0 for stage in STAGES}
        self.failures = {}
        self.metrics = [{"epoch": 1, "loss": 0.5}, {"epoch": 2, "loss": 0.25, "summary": "epoch 2 done"}]
        self.epoch_seconds = 0.0
        self.train_error = None
        self.get_error = None
        self.label_format = "yolo-darknet"
        self.install_gate = None
        self.probe = None
        self.hold = {}
        self.store = {}
        self.workers = []
        self.clients = []
        self.algorithms = []
        self.loggers = []
        self.events = []
        world = self

        def bound(cls):
            return lambda *args, **kwargs: cls(world, *args, **kwargs)

        self.algorithm_setup = types.SimpleNamespace(AlgorithmInstaller=bound(FakeAlgorithmInstaller))
        self.dataset_setup = types.SimpleNamespace(DatasetInstaller=bound(FakeDatasetInstaller),
                                                   DatasetTranslator=bound(FakeDatasetTranslator))
        self.algorithms_persistance = types.SimpleNamespace(get=self.store.get)
        self.Client = bound(FakeClient)
        self.ObjectDetectionLogger = bound(FakeObjectDetectionLogger)
        self.OCRLogger = bound(FakeOCRLogger)

    def install(self, monkeypatch, module):
        """Puts the fakes in the machines module's place."""
        for name in ("algorithm_setup", "dataset_setup", "algorithms_persistance", "Client",
                     "ObjectDetectionLogger", "OCRLogger"):
            monkeypatch.setattr(module, name, getattr(self, name))

    def slow_part(self, name):
        slow_call(self.probe, self.hold, self.events, name)

    def worker(self, stage):
        return next(worker for worker in self.workers if worker.stage == stage)

    @property
    def algorithm(self):
        return self.algorithms[-1]


class RecordingAgent:
    """Builds sessions with the twelve arguments the machine agent passes,
    records every callback in `events`, and forgets its session on a
    stopped callback, whichever session makes it, as the agent does."""

    def __init__(self, loop):
        self.loop = loop
        self.events = []
        self.session = None
        self.started = False

    def build(self, cls, session_args, project_id="project-1", key="session-1"):
        self.session = cls(project_id, key, self.loop.run_until_complete, self.loop.create_task,
                           self.started_callback, self.stopped_callback, self.send_status,
                           self.send_download_progress, self.send_metrics_update, self.send_response,
                           self.send_error, session_args)
        self.started = False
        return self.session

    async def started_callback(self, subfield, namespace, channel_name=""):
        self.events.append(("started", subfield, namespace, channel_name))
        self.started = True

    async def stopped_callback(self, subfield, namespace, channel_name=""):
        self.events.append(("stopped", subfield, namespace, channel_name))
        self.session = None
        self.started = False

    async def send_status(self, subfield, namespace, content, experiment_id=None, channel_name=""):
        self.events.append(("status", content, experiment_id, channel_name))

    async def send_download_progress(self, subfield, namespace, content, experiment_id=None, channel_name=""):
        self.events.append(("progress", content, experiment_id, channel_name))

    async def send_metrics_update(self, subfield, namespace, content, experiment_id=None, channel_name=""):
        self.events.append(("metrics", subfield, content, experiment_id, channel_name))

    async def send_response(self, subfield, namespace, response_type, content, channel_name=""):
        self.events.append(("response", response_type, content, channel_name))

    async def send_error(self, message, channel_name=""):
        self.events.append(("error", message, channel_name))

    def named(self, *names):
        return [event for event in self.events if event[0] in names]
