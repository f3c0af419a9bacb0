"""Stand-ins for companion modules that other work brings.

The machines module imports the algorithm runtime, the algorithm and
dataset set-up modules and the algorithm client when it loads. Where one of
them (or a name the agent imports from it) can't be imported yet,
`provide_missing()` puts a minimal stand-in in its place; the real module
is used as soon as it exists. The agent tests never call into them.
"""
import importlib
import sys
import types


def _stand_in_class(name):
    return type(name, (), {"__doc__": "stand-in of a companion class the agent tests never call"})


def _import_or_create(dotted):
    try:
        return importlib.import_module(dotted)
    except ModuleNotFoundError as missing:
        # Only the module itself (or a package above it) may be missing: a
        # real module that fails inside stays failing.
        if missing.name is None or not (dotted == missing.name or dotted.startswith(missing.name + ".")):
            raise
    parts = dotted.split(".")
    for end in range(1, len(parts) + 1):
        name = ".".join(parts[:end])
        if name in sys.modules:
            continue
        try:
            importlib.import_module(name)
            continue
        except ModuleNotFoundError:
            pass
        created = types.ModuleType(name)
        created.__path__ = []
        sys.modules[name] = created
        if end > 1:
            setattr(sys.modules[".".join(parts[: end - 1])], parts[end - 1], created)
    return sys.modules[dotted]


def provide(dotted, *names):
    module = _import_or_create(dotted)
    for name in names:
        if not hasattr(module, name):
            setattr(module, name, _stand_in_class(name))
    return module


def provide_missing():
    provide("zimra.computer_vision.object_detection.utils", "URLImage", "ObjectDetectionLogger", "OCRLogger")
    provide("zimra.__internal.controllers.algorithm.setup")
    provide("zimra.__internal.controllers.dataset.setup")
    provide("zimra.client", "Client")
