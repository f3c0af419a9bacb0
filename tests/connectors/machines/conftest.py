"""Shared pieces of the machine agent's tests.

These tests import the machines module, which patches the event loop for
the whole process; tests/connectors/test_machines.py runs this folder in a
pytest process of its own, and a run of the whole suite skips it here.
"""
import asyncio
import json
import os
import types

import pytest

if os.environ.get("ZIMRA_AGENT_TESTS") != "1":
    collect_ignore_glob = ["test_*.py"]
else:
    from fakes.companions import provide_missing

    provide_missing()


@pytest.fixture
def machines():
    from zimra.__internal.connectors import machines as module

    return module


# How long one step of ours may hold the loop before asyncio's report names
# it. The sessions' own steps take a millisecond or two, and at 50 ms (the
# goal; ZIMRA_SLOW_STEP_SECONDS=0.05 looks that closely) a quiet run names
# none of them; but a machine loaded by other suites paused one step that
# starts a worker thread for 65 ms. The check allows five times the goal:
# enough to stay quiet there, well short of a call that waits on a peer or
# a disk on the loop. The benchmark measures the real figures.
SLOW_STEP_SECONDS = float(os.environ.get("ZIMRA_SLOW_STEP_SECONDS", "0.25"))


@pytest.fixture
def loop(machines, agent_loop, request):
    """The agent's loop in debug mode: a step of the package's code that
    holds it longer than SLOW_STEP_SECONDS fails the test that ran it."""
    from fakes.slow_steps import SlowSteps

    with SlowSteps(agent_loop, SLOW_STEP_SECONDS) as report:
        yield agent_loop
    # Instrumented code runs several times slower: there a step's time says
    # nothing about the plain build's.
    if os.environ.get("ZIMRA_SANITIZER"):
        return
    assert report.found == [], "steps that held the event loop: " + "; ".join(
        f"{handle} ({seconds * 1000:.0f} ms)" for handle, seconds in report.found)


@pytest.fixture
def console(machines, monkeypatch):
    """The agent's time-stamped lines, as (kind, text)."""
    lines = []
    monkeypatch.setattr(
        machines,
        "log",
        types.SimpleNamespace(
            dated=lambda text, start="": lines.append(("dated", str(text))),
            dated_error=lambda text, start="": lines.append(("error", str(text))),
        ),
    )
    return lines


class RecordingSocket:
    """Stands in for the agent's WebSocket client: keeps every message as
    the JSON text the real client would send, and the connected callbacks."""

    def __init__(self):
        self.texts = []
        self.connected_callbacks = []

    @property
    def sent(self):
        return [json.loads(text) for text in self.texts]

    async def send_json(self, content):
        self.texts.append(json.dumps(content))

    async def add_connected_callback(self, connected_callback):
        self.connected_callbacks.append(connected_callback)

    async def remove_connected_callback(self, connected_callback):
        if connected_callback in self.connected_callbacks:
            self.connected_callbacks.remove(connected_callback)


@pytest.fixture
def logged_in(monkeypatch):
    from fakes.credentials import Credentials
    from zimra.__internal.utils import websocket

    credentials = Credentials(token="machine-token")
    monkeypatch.setattr(websocket, "accounts", credentials)
    monkeypatch.setattr(websocket, "authentication", credentials)
    return credentials


@pytest.fixture
def ws_base(monkeypatch):
    from zimra.__internal.connectors import config

    def set_base(url):
        monkeypatch.setitem(config.__dict__, "WS_API_BASE_URL", url)

    set_base("ws://127.0.0.1:9/v1/ws")
    return set_base


@pytest.fixture
def socket_platform(ws_base):
    """The platform's machine WebSocket, with the agent pointed at it."""
    from fakes.machine_socket import MachineSocket

    with MachineSocket(token="machine-token") as running:
        ws_base(f"ws://127.0.0.1:{running.port}")
        yield running


@pytest.fixture
def sessions(machines, monkeypatch):
    """Fake session classes in the module's place, so the agent's table
    names them; returns the kit (classes and every session built)."""
    from fakes.sessions import SessionKit

    kit = SessionKit()
    for name, cls in kit.classes.items():
        monkeypatch.setattr(machines, name, cls)
    return kit


@pytest.fixture
def agent(machines, loop, logged_in, ws_base, sessions, console):
    """A MachineClient on a fresh loop, running fake sessions and talking
    to a RecordingSocket."""
    client = machines.MachineClient("m-1")
    client.ws = RecordingSocket()
    return client


@pytest.fixture
def agent_of_this_build(machines, loop, logged_in, ws_base, console):
    """The same with the module's own session classes."""
    client = machines.MachineClient("m-1")
    client.ws = RecordingSocket()
    return client


# --- training sessions ------------------------------------------------------

@pytest.fixture
def world(machines, monkeypatch):
    """The training sessions' workers, algorithm runtime and store, faked
    (tests/fakes/training.py) in the machines module's place."""
    from fakes.training import TrainingWorld

    fakes = TrainingWorld()
    fakes.install(monkeypatch, machines)
    return fakes


@pytest.fixture
def host(machines, monkeypatch):
    """The machine as the training runs see it: raw-code mode, a cloud VM
    or not (with the deletions asked), the stored token and console lines."""
    state = types.SimpleNamespace(raw_code=True, inside_vm=False, deleted=0, lines=[])
    monkeypatch.setattr(machines, "system", types.SimpleNamespace(
        is_using_raw_code=lambda: state.raw_code,
        is_inside_gcloud_vm=lambda: state.inside_vm,
        delete_gcloud_vm=lambda: setattr(state, "deleted", state.deleted + 1),
    ))
    monkeypatch.setattr(machines, "user_auth", types.SimpleNamespace(get_authorization_token=lambda: "user-token"))
    monkeypatch.setattr(machines, "log", types.SimpleNamespace(
        dated=lambda text, start="": state.lines.append(("dated", str(text))),
        dated_error=lambda text, start="": state.lines.append(("dated_error", str(text))),
        error=lambda text, start="": state.lines.append(("error", str(text))),
        info=lambda text, start="": state.lines.append(("info", str(text))),
    ))
    return state


@pytest.fixture
def notices(machines, monkeypatch, world):
    """The experiment notices and metric posts of both training classes,
    recorded in the world's event list (as it is at each call) instead of
    posted."""
    for cls in (machines.ObjectDetectionTrainingSession, machines.OCRTrainingSession):
        name = cls.__name__
        for notice in ("started", "stopped", "experiment_finished"):
            async def notify(self, notice=notice):
                world.events.append(("notice", notice))

            monkeypatch.setattr(cls, f"_{name}__notify_{notice}", notify)

        def out_of_memory(self, message):
            world.events.append(("notice", "out of memory", message))

        async def post(self, metrics):
            world.events.append(("posted", metrics))

        monkeypatch.setattr(cls, f"_{name}__notify_out_of_memory", out_of_memory)
        monkeypatch.setattr(cls, "post_metrics_update", post)


@pytest.fixture
def fast_polls(machines, monkeypatch):
    """The module's asyncio with sleeps 100 times shorter: a preparation
    checks its worker every 10 ms instead of every second."""
    from fakes.quick_polls import scaled

    monkeypatch.setattr(machines, "asyncio", scaled(asyncio, "sleep", 100))


@pytest.fixture
def trainer(loop, world, host, notices, fast_polls):
    """A recording agent whose events land in the world's one event list."""
    from fakes.training import RecordingAgent

    agent = RecordingAgent(loop)
    agent.events = world.events
    return agent


# --- session tests -----------------------------------------------------------


@pytest.fixture
def odd_constants(machines, monkeypatch):
    """Every protocol constant gets a value unlike its name, so a name
    written where the constant belongs shows."""
    from zimra.__internal.connectors import constants

    for name in [name for name in vars(constants) if name.isupper()]:
        monkeypatch.setattr(constants, name, name.lower().replace("_", "-") + "~")
    return constants


@pytest.fixture
def status_platform(monkeypatch):
    """The fake platform with a stored account; each inference status post
    is added to `platform.timeline` as ("post", status)."""
    from fakes.credentials import Credentials
    from fakes.platform import FakePlatform
    from zimra.__internal.connectors import config
    from zimra.__internal.utils import http

    with FakePlatform() as running:
        monkeypatch.setitem(config.__dict__, "API_BASE_URL", running.url)
        credentials = Credentials(token=running.token)
        monkeypatch.setattr(http, "accounts", credentials)
        monkeypatch.setattr(http, "authentication", credentials)
        running.timeline = []

        def record(request, params):
            running.timeline.append(("post", request.json()["status"]))
            return {}

        running.route("POST", "/projects/{project_id}/inference/sessions/{key}/status/set/", record)
        yield running


@pytest.fixture
def runtime(machines, monkeypatch):
    """The fake algorithm runtime in the module's place."""
    import types

    from fakes.algorithms import AlgorithmKit

    kit = AlgorithmKit()
    monkeypatch.setattr(machines, "Client", kit.Client)
    monkeypatch.setattr(machines, "URLImage", kit.URLImage)
    monkeypatch.setattr(machines, "algorithm_setup", types.SimpleNamespace(AlgorithmInstaller=kit.AlgorithmInstaller))
    return kit


@pytest.fixture
def session_log(machines, monkeypatch):
    """The sessions' console lines, as (kind, text)."""
    lines = []

    def writer(kind):
        return lambda text, start="": lines.append((kind, str(text)))

    monkeypatch.setattr(machines, "log", types.SimpleNamespace(
        info=writer("info"), error=writer("error"), dated=writer("dated"), dated_error=writer("dated_error")))
    return lines


@pytest.fixture
def raw_code(machines, monkeypatch):
    """raw_code(on) sets the raw-code mode that the sessions read."""
    from zimra.__internal.utils import system

    def set_mode(on):
        monkeypatch.setattr(system, "using_raw_code", on)

    set_mode(False)
    return set_mode
