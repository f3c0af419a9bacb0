"""Runs the installed algorithms of this machine and hands out their objects.

`Client.get` starts an installed algorithm and returns the object that the
sessions and programs call (`load_weights`, `to_cpu`, `to_gpu`, `detect`,
`train`, `unload`):

- normally, the algorithm's container, started from its image with the
  algorithm server listening on a port of 127.0.0.1 only, and an
  `ObjectDetectionAlgorithm` that talks to that server;
- in raw-code mode, the algorithm's own code from its installation folder,
  loaded into this process: the file "algorithm.py" of the code folder
  defines a class `Algorithm`, built with the keyword `version`.

Either way `load_weights` takes the device names of the sessions: "cuda"
(or "gpu") loads for the GPU, anything else for the CPU. `close` stops
every container the client started; calling it again does nothing.
"""
import importlib
import importlib.util
import os
import socket
import sys
import time

from zimra.__internal.data import config as data_config
from zimra.__internal.data.persistance import algorithms as algorithms_persistance
from zimra.__internal.utils import system

# Where the algorithm server listens inside its container.
SERVER_PORT = 5000
# The container runtime that gives the server the GPU; without it the
# container is started once more on the CPU.
GPU_RUNTIME = "nvidia"
# How long a freshly started server gets before it must take connections.
SERVER_START_TIMEOUT = 120.0
SERVER_POLL_INTERVAL = 0.1
CODE_MODULE_FILE = "algorithm.py"
CODE_CLASS_NAME = "Algorithm"


class AlgorithmNotInstalled(Exception):
    pass


class AlgorithmStartError(Exception):
    pass


def server_device(device):
    """The algorithm client's device name for a session's device name."""
    return "gpu" if device in ("cuda", "gpu") else "cpu"


def free_local_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for_server(port, timeout=None, interval=None):
    """True once something takes connections on 127.0.0.1:`port`."""
    timeout = SERVER_START_TIMEOUT if timeout is None else timeout
    interval = SERVER_POLL_INTERVAL if interval is None else interval
    deadline = time.monotonic() + timeout
    while True:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=interval):
                return True
        except OSError:
            if time.monotonic() >= deadline:
                return False
            time.sleep(interval)


_served_class = None


def served_algorithm_class():
    """`ObjectDetectionAlgorithm` taking the sessions' device names."""
    global _served_class
    if _served_class is None:
        base = importlib.import_module("zimra.computer_vision.object_detection.algorithm")
        base_class = base.ObjectDetectionAlgorithm

        class ServedAlgorithm(base_class):
            def load_weights(self, weights, tag="default", device="cpu"):
                return base_class.load_weights(self, weights, tag=tag, device=server_device(device))

        _served_class = ServedAlgorithm
    return _served_class


class CodeAlgorithm:
    """An algorithm's own code loaded into this process, with the calls the
    sessions make of every algorithm object."""

    def __init__(self, algorithm, code_path):
        self.__algorithm = algorithm
        self.__code_path = code_path
        self.logger = getattr(algorithm, "logger", None)

    def get_code_path(self):
        return self.__code_path

    def set_logger(self, logger):
        self.logger = logger
        setter = getattr(self.__algorithm, "set_logger", None)
        if setter is not None:
            setter(logger)

    def load_weights(self, weights, device="cpu", **options):
        return self.__algorithm.load_weights(weights, device="cuda" if server_device(device) == "gpu"
                                             else "cpu", **options)

    def __getattr__(self, name):
        return getattr(self.__algorithm, name)


def load_code_algorithm(name, code_path, version):
    module_path = os.path.join(code_path, CODE_MODULE_FILE)
    if not os.path.isfile(module_path):
        raise AlgorithmStartError(f"the code of {name} has no {CODE_MODULE_FILE}")
    module_name = f"zimra_algorithm_code.{name}"
    spec = importlib.util.spec_from_file_location(module_name, module_path,
                                                  submodule_search_locations=[code_path])
    module = importlib.util.module_from_spec(spec)
    sys.modules[module_name] = module
    try:
        spec.loader.exec_module(module)
    except BaseException:
        sys.modules.pop(module_name, None)
        raise
    return CodeAlgorithm(getattr(module, CODE_CLASS_NAME)(version=version), code_path)


class Client:
    def __init__(self, remote=False):
        self.remote = remote
        self.containers = []
        self.algorithms = []

    def get(self, algorithm_name, version="default"):
        record = algorithms_persistance.get(algorithm_name)
        if record is None:
            raise AlgorithmNotInstalled(f"{algorithm_name} is not installed on this machine")
        if system.is_using_raw_code():
            algorithm = load_code_algorithm(algorithm_name, self.__code_path(record), version)
        else:
            algorithm = self.__run_container(record, version)
        self.algorithms.append(algorithm)
        return algorithm

    def close(self):
        containers, self.containers = self.containers, []
        self.algorithms = []
        failure = None
        for container in containers:
            try:
                container.stop()
                container.remove(force=True)
            except Exception as error:
                failure = failure or error
        if failure is not None:
            raise failure

    def __code_path(self, record):
        models = importlib.import_module("zimra.__internal.data.algorithm.models")
        folder = models.Algorithm(record.field_name, record.subfield_name, record.name,
                                  record.label_format).get_installation_path()
        return system.join_paths(folder, data_config.algorithm_code_folder_name)

    def __run_container(self, record, version):
        container_control = importlib.import_module("zimra.__internal.utils.docker.container")
        port = free_local_port()
        # The system folder is seen at the same path inside the container, so
        # the paths of weights, datasets and downloaded images hold there too.
        system_folder = data_config.get_system_folder_path()
        volumes = {system_folder: {"bind": system_folder, "mode": "rw"}}
        ports = {f"{SERVER_PORT}/tcp": ("127.0.0.1", port)}
        container, cuda_available = container_control.run_algorithm(record.name, ports,
                                                                    GPU_RUNTIME, volumes)
        self.containers.append(container)
        try:
            if not wait_for_server(port):
                raise AlgorithmStartError(f"{record.name} didn't start listening within "
                                          f"{SERVER_START_TIMEOUT:g} seconds")
            return served_algorithm_class()(record.field_name, record.subfield_name, record.name,
                                            f"http://127.0.0.1:{port}", cuda_available,
                                            container.short_id, version=version)
        except BaseException:
            # A server that never answered, or refused the version, is not
            # left running.
            self.containers.remove(container)
            try:
                container.stop()
                container.remove(force=True)
            except Exception:
                pass
            raise
