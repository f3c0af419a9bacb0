"""What importing the machines module does, and the shape of its classes."""
import asyncio
import os

import pytest

from fakes.processes import run_python

TESTS = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PRELUDE = f"import sys\nsys.path.insert(0, {TESTS!r})\nfrom fakes.companions import provide_missing\n"


def test_import_makes_the_default_loop_reentrant_once():
    done = run_python(PRELUDE + """
provide_missing()
import asyncio, nest_asyncio
applied = []
real_apply = nest_asyncio.apply
nest_asyncio.apply = lambda *a: applied.append(a) or real_apply(*a)
import zimra.__internal.connectors.machines
import zimra.__internal.connectors.machines as again
import importlib
importlib.import_module("zimra.__internal.connectors.machines")

async def inner():
    return "inner done"

async def outer():
    return asyncio.get_event_loop().run_until_complete(inner())

print(len(applied), applied[0], asyncio.get_event_loop().run_until_complete(outer()))
""")
    assert done.stdout.split("\n")[0] == "1 () inner done"


def test_a_failing_dependency_fails_the_import_but_the_loop_stays_reentrant():
    done = run_python(PRELUDE + """
provide_missing()
import asyncio
# The dataset set-up module fails its own loading (its word list is missing).
class Failing:
    def find_spec(self, name, path=None, target=None):
        if name == "zimra.__internal.controllers.dataset.setup":
            raise FileNotFoundError("en_ocr_dict.txt")
sys.modules.pop("zimra.__internal.controllers.dataset.setup", None)
sys.meta_path.insert(0, Failing())
try:
    import zimra.__internal.connectors.machines
except ImportError as error:
    # The extension's loader reports the failure as its cause.
    print("import failed:", repr(error.__cause__))

async def inner():
    return "nested"

async def outer():
    return asyncio.get_event_loop().run_until_complete(inner())

print(asyncio.get_event_loop().run_until_complete(outer()))
""")
    assert done.stdout.split("\n")[:2] == ["import failed: FileNotFoundError('en_ocr_dict.txt')", "nested"]


def test_the_module_binds_its_dependencies_and_names(machines):
    from zimra.__internal.connectors import config, constants, errors
    from zimra.__internal.utils import http, log, system, websocket

    assert machines.config is config and machines.constants is constants and machines.errors is errors
    assert (machines.log, machines.system) == (log, system)
    assert machines.HttpRequest is http.HttpRequest
    assert machines.AsyncWebsocketClient is websocket.AsyncWebsocketClient
    for name in ("register", "unregister", "get_all", "get"):
        assert callable(getattr(machines, name))


EXPECTED_METHODS = [
    "__init__", "connect", "listen", "_MachineClient__send_status", "_MachineClient__send_conflict",
    "_MachineClient__send_download_progress", "_MachineClient__send_metrics_update",
    "_MachineClient__send_response", "_MachineClient__send_success", "_MachineClient__send_warning",
    "_MachineClient__send_error", "_MachineClient__session_started_callback",
    "_MachineClient__session_stopped_callback", "_MachineClient__start_session",
    "_MachineClient__stop_session", "get_prefixed_command", "_MachineClient__handle_session",
    "_MachineClient__on_message",
]


def test_machine_client_is_a_plain_class_with_its_methods_in_order(machines):
    cls = machines.MachineClient

    assert cls.__bases__ == (object,)
    assert [name for name in vars(cls) if not name.startswith("__") or name == "__init__"] == EXPECTED_METHODS
    signature = cls._MachineClient__send_status.__doc__.splitlines()[0]
    assert "(self: object, subfield: object, namespace: object, content: object, " \
           "experiment_id: object = None, channel_name: object = '')" in signature


@pytest.mark.parametrize(
    "name, own_fields, prefix",
    [
        ("ObjectDetectionInferenceSession", {"tasks": [], "images": {}, "installing": False, "running": False},
         "OBJECT_DETECTION_INFERENCE_SESSION"),
        ("ObjectDetectionTrainingSession", {"tasks": [], "metrics": [], "installing": False, "running": False,
                                            "training": False, "training_error": False},
         "TRAINING_SESSION_EXPERIMENT_API"),
        ("OCRTrainingSession", {"tasks": [], "metrics": [], "installing": False, "running": False},
         "TRAINING_SESSION_EXPERIMENT_API"),
    ],
)
def test_session_classes_keep_the_twelve_arguments(machines, name, own_fields, prefix):
    cls = getattr(machines, name)
    arguments = [object() for _ in range(12)]

    session = cls(*arguments)

    assert cls.__bases__ == (object,)
    fields = ["project_id", "key", "run_until_complete", "create_task", "session_started_callback",
              "session_stopped_callback", "session_send_status", "session_send_download_progress",
              "session_send_metrics_update", "session_send_response", "send_error", "session_args"]
    assert [getattr(session, field) for field in fields] == arguments
    for field, value in own_fields.items():
        assert getattr(session, field) == value
    assert session.status is None and session.command_prefix == prefix
    assert session.get_prefixed_command(5) == prefix + "_5"
    with pytest.raises(TypeError):
        cls(*arguments[:11])
