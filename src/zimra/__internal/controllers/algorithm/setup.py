"""Installing an algorithm on this computer.

`AlgorithmInstaller` fetches the platform's installation record of one
algorithm version, installs its container image (or, in raw-code mode, its
code archive) and the weights asked for into the algorithm's folder, and
records the algorithm in the installed-algorithm store. Like the dataset
workers, `install()` starts the work as a task and returns; `installing`
stays true until it has ended, and `error` then holds what stopped it.
"""

import asyncio
import functools
import importlib
import os

from zimra.__internal.connectors import algorithms as algorithms_connector
from zimra.__internal.data import config as data_config
from zimra.__internal.data.algorithm import models
from zimra.__internal.data.persistance import algorithms as algorithms_persistance
from zimra.__internal.utils import http
from zimra.__internal.utils import log
from zimra.__internal.utils import system
from zimra.__internal.utils.io import operations as io_operations

# How often the command line looks at a running installation.
POLL_INTERVAL = 0.1
WEIGHTS_FOLDER_NAME = "weights"
INSTALL_USAGE = "\n\n    Usage: zimra install <algorithm_name> [-v VERSION] [-w WEIGHTS ...]\n"


# Names from the command line and the platform become paths: the one check
# every path-building caller shares.
folder_name = data_config.folder_name


def container_engine_module(name, need):
    """The container engine control module `name`; without it, an error
    that says what can't be done (`need`)."""
    dotted = f"zimra.__internal.utils.docker.{name}"
    try:
        return importlib.import_module(dotted)
    except ModuleNotFoundError as missing:
        if missing.name != dotted:
            raise
        raise RuntimeError(f"this zimra installation has no container engine control, so it "
                           f"can't {need}") from None


def weights_tags(weights):
    """The weights tags asked for: sessions hand their weights inside a
    list, whatever they are; empty entries ask for nothing."""
    tags = []
    for entry in weights or []:
        for tag in entry if isinstance(entry, (list, tuple)) else [entry]:
            if tag is not None and tag != "":
                tags.append(str(tag))
    return tags


async def _off_loop(function, *args, wait_when_cancelled=False):
    """`function(*args)` on a worker thread, awaited: the platform's answer
    and an archive's unpacking take long, and the loop serves others
    meanwhile. A thread can't be stopped: when the installation is cancelled,
    work that writes files (`wait_when_cancelled`) is waited for, so that the
    installation's own clean-up comes after it; a request is left to end on
    its own, holding up neither the loop nor its closing."""
    work = system._in_worker_thread(functools.partial(function, *args))
    try:
        return await asyncio.shield(work)
    except asyncio.CancelledError:
        if wait_when_cancelled:
            await asyncio.wait([work])
        else:
            work.cancel()  # its outcome is dropped when it comes
        raise


def _text(record, key, what):
    value = record.get(key) if isinstance(record, dict) else None
    if not isinstance(value, str) or not value:
        raise ValueError(f"the platform sent no {what} for this algorithm")
    return value


class AlgorithmInstaller:
    def __init__(self, installation_args, remote=None, retry=False, zip_weights=False):
        self.args = installation_args
        self.remote = remote
        self.retry = retry
        self.zip_weights = zip_weights
        self.installing = False
        self.error = None
        self.task = None
        self.loop = asyncio.get_event_loop()

    async def install(self):
        self.installing = True
        self.error = None
        self.task = self.loop.create_task(self.__install())

    async def cancel(self):
        if self.task is not None:
            self.task.cancel()
        # A task cancelled before its first step never clears the flag.
        self.installing = False

    async def __install(self):
        try:
            await self.__run()
        except Exception as error:
            # Whoever waits on `installing` reports it, once.
            self.error = error
        finally:
            self.installing = False

    async def __run(self):
        name = folder_name(self.args.get("algorithm_name"), "algorithm name")
        # The version names a folder of the algorithm once it is used.
        if self.args.get("version") is not None:
            folder_name(self.args.get("version"), "algorithm version")
        weights = weights_tags(self.args.get("weights"))
        installation = await _off_loop(functools.partial(
            algorithms_connector.get_installation, name, self.args.get("version"), weights or None,
            retry=self.retry))
        if not isinstance(installation, dict):
            raise ValueError("the platform sent no installation record for this algorithm")
        field = folder_name(_text(installation, "field_path_name", "field"), "field")
        subfield = folder_name(_text(installation, "subfield_path_name", "subfield"), "subfield")
        label_format = _text(installation, "label_format", "label format")

        if system.is_using_raw_code():
            record = models.AlgorithmCodeData(name, field, subfield, label_format,
                                              _text(installation, "code_zip_url", "code archive"))
        else:
            record = models.AlgorithmContainerData(
                name, _text(installation, "image_file_url", "container image"),
                installation.get("image_name"), installation.get("image_size"), field, subfield,
                label_format)
        folder = record.get_installation_path()
        io_operations.create_folder_if_it_doesnt_exist(folder)
        if isinstance(record, models.AlgorithmCodeData):
            await self.__install_code(record, folder)
        else:
            await self.__install_image(record)
        for weight in installation.get("weights") or []:
            await self.__install_weights(weight, folder)

        algorithms_persistance.save(name, field, subfield, label_format)
        log.info(f"{name} installed successfully")

    def __download_path(self, file_name):
        io_operations.create_folder_if_it_doesnt_exist(data_config.tmp_folder_path)
        return system.join_paths(data_config.tmp_folder_path, file_name)

    async def __download(self, url, destination, size=None):
        await http.download_file_from_url(url, destination, remote=self.remote, retry=self.retry,
                                          known_file_size=size,
                                          with_progress_bar=not self.remote, resume=False)

    async def __install_image(self, record):
        image = container_engine_module(
            "image", "install container images (raw-code mode installs code archives instead)")
        image_path = self.__download_path(f"{record.algorithm_name}.image")
        try:
            await self.__download(record.image_file_url, image_path, record.image_size)
            await image.load(image_path)
        finally:
            if os.path.exists(image_path):
                os.remove(image_path)

    async def __install_archive(self, url, archive_name, destination, size=None):
        archive_path = self.__download_path(archive_name)
        try:
            await self.__download(url, archive_path, size)
            await _off_loop(io_operations.remove_folder_if_it_exists, destination, wait_when_cancelled=True)
            await _off_loop(io_operations.unzip_file, archive_path, destination, wait_when_cancelled=True)
        finally:
            if os.path.exists(archive_path):
                os.remove(archive_path)

    async def __install_code(self, record, folder):
        code_folder = system.join_paths(folder, data_config.algorithm_code_folder_name)
        await self.__install_archive(record.code_zip_url, f"{record.algorithm_name}.code.zip",
                                     code_folder)

    async def __install_weights(self, weight, folder):
        tag = folder_name(_text(weight, "tag", "weights tag"), "weights tag")
        url = _text(weight, "file_url", f"file of the weights {tag}")
        weights_folder = system.join_paths(folder, WEIGHTS_FOLDER_NAME)
        destination = system.join_paths(weights_folder, tag)
        if self.zip_weights:
            await self.__install_archive(url, f"{tag}.weights.zip", destination, weight.get("size"))
            return
        io_operations.create_folder_if_it_doesnt_exist(weights_folder)
        await self.__download(url, destination, weight.get("size"))


async def install(args):
    """Installs the algorithm that the `install` command names, and returns
    once it is installed; what stopped an installation is raised."""
    if not args.algorithm_name:
        raise ValueError("please name the algorithm to install." + INSTALL_USAGE)
    installer = AlgorithmInstaller({"algorithm_name": args.algorithm_name,
                                    "version": args.version, "weights": args.weights})
    await installer.install()
    while installer.installing:
        await asyncio.sleep(POLL_INTERVAL)
    if installer.error is not None:
        raise installer.error
