"""A stand-in for the dataset setup module (`zimra.__internal.controllers.dataset.setup`)
for tests of the `translate` command, with the translator's call shape: the
conversion runs as a task that `translate()` schedules.

Unlike the real conversions, this one suspends once before it writes, so a
caller that only runs `translate()` returns before the output exists. It
writes "configuration.yaml" and one YOLO label file per labelled image, and
fails, as the real one does, on an input without "manifest.json".
`interrupt_with` makes the conversion raise that exception instead.
"""
import asyncio
import importlib
import json
import os
import shutil
import sys
import types

from zimra.__internal.utils import log

NAME = "zimra.__internal.controllers.dataset.setup"


def make_module():
    # The output check is the real one: the command relies on it.
    real = importlib.import_module(NAME)
    module = types.ModuleType(NAME)
    module.check_output_folder = real.check_output_folder

    # What the real check looks up in its module at call time. The real
    # module binds a name on first use into the module that sys.modules
    # holds, so it is found there while it binds.
    def lookup(name):
        standing_in = sys.modules.get(NAME)
        sys.modules[NAME] = real
        try:
            return getattr(real, name)
        finally:
            if standing_in is None:
                sys.modules.pop(NAME, None)
            else:
                sys.modules[NAME] = standing_in

    module.__getattr__ = lookup
    module.translators = []
    module.interrupt_with = None

    class DatasetTranslator:
        def __init__(self, args, remote=None, retry=False, from_cli=False):
            self.args, self.remote, self.retry, self.from_cli = args, remote, retry, from_cli
            self.translating = False
            self.task = None
            self.loop = asyncio.get_event_loop()
            module.translators.append(self)

        async def translate(self):
            self.translating = True
            self.task = self.loop.create_task(self.__translate())

        async def cancel(self):
            self.task.cancel()

        async def __translate(self):
            source, target = self.args.input, self.args.output
            if os.path.exists(target):
                shutil.rmtree(target)
            await asyncio.sleep(0)
            if module.interrupt_with is not None:
                raise module.interrupt_with
            with open(os.path.join(source, "manifest.json")) as manifest_file:
                manifest = json.load(manifest_file)
            os.makedirs(target)
            classes = [c for c in manifest["classes"] if not c["is_superclass"]]
            with open(os.path.join(target, "configuration.yaml"), "w") as configuration:
                configuration.write(f"nc: {len(classes)}\n")
            for split in ("train", "test", "valid"):
                labels = os.path.join(source, split, "labels")
                os.makedirs(os.path.join(target, split, "labels"))
                for name in os.listdir(labels):
                    stem = os.path.splitext(name)[0]
                    open(os.path.join(target, split, "labels", stem + ".txt"), "w").close()
            log.info("dataset translated successfully")
            self.translating = False

    module.DatasetTranslator = DatasetTranslator
    return module


def install(monkeypatch=None):
    module = make_module()
    if monkeypatch is None:
        sys.modules[NAME] = module
    else:
        monkeypatch.setitem(sys.modules, NAME, module)
    return module
