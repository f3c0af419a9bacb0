"""Stand-ins for the algorithm runtime that the sessions drive: the client,
the algorithm installer, the algorithm objects and downloaded images.

An `AlgorithmKit` holds one of each kind and records, in one `calls` list,
every call the session makes of them, in order. Named failure modes:

    kit.install_plan = "done"   the installation ends at once (default)
                       "hold"   it runs as a task until `kit.finish_installation()`
    kit.fail["get"] = error     the client's get raises `error`; the same
                                for "load_weights", "to_cpu", "to_gpu",
                                "unload", "close", "detect", "load" and
                                "download" (each call raises it)
    kit.hold_downloads = True   downloads wait until `kit.release_downloads()`
    kit.detections = value      what detect returns (by default a list
                                naming the image's URL)
    kit.hold[name] = Event()    the call waits for the threading.Event (at
                                most 10 s) and then records ("returned", name)
    kit.probe = LoopProbe(loop) notes, inside every call of the client and the
                                algorithm, whether the loop went on meanwhile
"""
import asyncio

from fakes.loop_probe import slow_call


class FakeAlgorithm:
    def __init__(self, kit, name, version):
        self.kit, self.name, self.version = kit, name, version

    def _call(self, name, *args, **kwargs):
        self.kit.calls.append((name, *args, *(f"{k}={v}" for k, v in kwargs.items())))
        self.kit.slow_part(name)
        if name in self.kit.fail:
            raise self.kit.fail[name]

    def load_weights(self, weights, device="cpu"):
        self._call("load_weights", weights, device=device)

    def to_cpu(self):
        self._call("to_cpu")

    def to_gpu(self):
        self._call("to_gpu")

    def unload(self):
        self._call("unload")

    def detect(self, image):
        self._call("detect", image.url)
        if self.kit.detections is not None:
            return self.kit.detections
        return [{"class": "cat", "image": image.url, "loaded": image.loaded}]


class FakeClient:
    kit = None

    def __init__(self, remote=False):
        self.kit.calls.append(("Client", f"remote={remote}"))
        self.kit.clients.append(self)

    def get(self, algorithm_name, version="default"):
        self.kit.calls.append(("get", algorithm_name, f"version={version}"))
        self.kit.slow_part("get")
        if "get" in self.kit.fail:
            raise self.kit.fail["get"]
        algorithm = FakeAlgorithm(self.kit, algorithm_name, version)
        self.kit.algorithms.append(algorithm)
        return algorithm

    def close(self):
        self.kit.calls.append(("close",))
        self.kit.slow_part("close")
        if "close" in self.kit.fail:
            raise self.kit.fail["close"]


class FakeInstaller:
    """Keeps `task`, `installing` and `error` as the real installer does."""

    kit = None

    def __init__(self, installation_args, remote=None, retry=False):
        self.installation_args, self.remote, self.retry = installation_args, remote, retry
        self.installing = False
        self.cancelled = False
        self.task = None
        self.error = None
        self.kit.installers.append(self)

    async def install(self):
        self.kit.calls.append(("install", self.installation_args))
        if self.kit.install_plan == "hold":
            self.installing = True
            self.task = asyncio.get_event_loop().create_task(self._hold())

    async def _hold(self):
        try:
            await self.kit.installation_finished.wait()
        finally:
            self.installing = False

    async def cancel(self):
        self.kit.calls.append(("cancel",))
        self.cancelled = True
        if self.task is not None:
            self.task.cancel()
        self.installing = False


class FakeImage:
    kit = None

    def __init__(self, url):
        self.url = url
        self.loaded = False
        self.deleted = False
        self.kit.images.append(self)

    async def download(self, retry=False):
        self.kit.calls.append(("download", self.url, f"retry={retry}"))
        if self.kit.hold_downloads:
            await self.kit.downloads_released.wait()
        if "download" in self.kit.fail:
            raise self.kit.fail["download"]

    async def load(self):
        self.kit.calls.append(("load", self.url))
        if "load" in self.kit.fail:
            raise self.kit.fail["load"]
        self.loaded = True

    def delete(self):
        self.kit.calls.append(("delete", self.url))
        self.deleted = True


class AlgorithmKit:
    def __init__(self):
        self.calls = []
        self.clients, self.algorithms, self.installers, self.images = [], [], [], []
        self.install_plan = "done"
        self.fail = {}
        self.detections = None
        self.hold_downloads = False
        self._released = None
        self._finished = None
        self.hold = {}
        self.probe = None
        kit = self

        class Client(FakeClient):
            pass

        class AlgorithmInstaller(FakeInstaller):
            pass

        class URLImage(FakeImage):
            pass

        for cls in (Client, AlgorithmInstaller, URLImage):
            cls.kit = kit
        self.Client, self.AlgorithmInstaller, self.URLImage = Client, AlgorithmInstaller, URLImage

    @property
    def downloads_released(self):
        if self._released is None:
            self._released = asyncio.Event()
        return self._released

    def release_downloads(self):
        self.downloads_released.set()

    @property
    def installation_finished(self):
        if self._finished is None:
            self._finished = asyncio.Event()
        return self._finished

    def finish_installation(self):
        self.installation_finished.set()

    def names(self):
        return [call[0] for call in self.calls]

    def slow_part(self, name):
        slow_call(self.probe, self.hold, self.calls, name)
