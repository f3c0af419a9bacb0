"""MachineClient over a real WebSocket: construction, connect, listen and
the Ctrl-C path, reconnections, and the token kept out of every log."""
import asyncio

import pytest

from fakes.logs import debug_records
from zimra.__internal.connectors import constants as c

TOKEN = "machine-token"


def start_frame(channel="ch-1", namespace=c.TRAINING_SESSION, subfield=c.OBJECT_DETECTION, **session_args):
    return {"namespace": namespace, "channel_name": channel,
            "content": {"command": c.START, "subfield": subfield,
                        "args": {"args": {"experiment_id": 1, **session_args}, "key": "k", "project_id": 3}}}


def stop_frame(channel="ch-1"):
    return {"namespace": c.TRAINING_SESSION, "channel_name": channel, "content": {"command": c.STOP, "args": None}}


@pytest.fixture
def client(machines, loop, logged_in, socket_platform, sessions, console):
    made = machines.MachineClient("m-1")
    made.ws.reconnection_interval = 0.05
    return made


def interrupt_when(condition, script=None):
    """A task that runs `script`, waits for `condition` and then acts as
    the user's Ctrl-C."""

    async def run():
        if script is not None:
            await script()
        for _ in range(1000):
            if condition():
                raise KeyboardInterrupt
            await asyncio.sleep(0.01)
        raise AssertionError("condition not met in time")

    task = asyncio.ensure_future(run())
    task.add_done_callback(lambda done: done.exception())
    return task


# Construction ----------------------------------------------------------------


@pytest.mark.parametrize(
    "base, uuid, uri",
    [
        ("ws://h/v1/ws", "m-1", "ws://h/v1/ws/machines/m-1/"),
        ("ws://h/v1/ws/", "m-1", "ws://h/v1/ws//machines/m-1/"),
        ("ws://h/v1/ws", 5, "ws://h/v1/ws/machines/5/"),
        ("ws://h/v1/ws", "a/b?c", "ws://h/v1/ws/machines/a%2Fb%3Fc/"),
    ],
)
def test_construction_builds_the_fields(machines, loop, logged_in, ws_base, sessions, base, uuid, uri):
    ws_base(base)

    client = machines.MachineClient(machine_uuid=uuid)

    assert client.loop is asyncio.get_event_loop()
    assert (client.ws.uri, client.ws.timeout, client.ws.reconnection_interval) == (uri, 300, 5)
    assert client.ws.query_params == {"token": TOKEN}
    assert client.ws.on_message == client._MachineClient__on_message
    assert (client.session, client.session_starting, client.session_started, client.session_args) == (
        None, False, False, {})
    table = client.session_classes
    assert list(table) == [c.OBJECT_DETECTION, c.OCR]
    assert list(table[c.OBJECT_DETECTION]) == [c.INFERENCE_SESSION, c.TRAINING_SESSION]
    assert [cls.__name__ for cls in (*table[c.OBJECT_DETECTION].values(), *table[c.OCR].values())] == [
        "Inference", "ObjectDetectionTraining", "OCRTraining"]
    assert list(table[c.OCR]) == [c.TRAINING_SESSION]


def test_construction_needs_a_stored_account(machines, loop, logged_in, ws_base):
    logged_in.logged_in = False

    with pytest.raises(AssertionError, match="^you are not logged in$"):
        machines.MachineClient("m-1")


# connect, listen and Ctrl-C ------------------------------------------------------


@pytest.mark.parametrize(
    "plan, frame, stopped",
    [
        (None, None, False),
        ("start", start_frame(), True),
        ("stay", start_frame(), True),
        ("start", start_frame(namespace=c.INFERENCE_SESSION, subfield=c.OCR), False),
    ],
    ids=["no-session", "started", "starting", "failed-without-session"],
)
def test_ctrl_c_stops_a_live_session_then_says_disconnected(client, socket_platform, sessions, console, plan, frame,
                                                            stopped):
    if frame is not None:
        sessions.plan = plan
        socket_platform.greetings.append(frame)

    client.connect()
    assert socket_platform.paths == ["/machines/m-1/"]
    interrupt_when(lambda: frame is None or client.session_starting or client.session_started)
    assert client.listen() is None

    if stopped:
        assert sessions.last.calls[-1] == ("stop", "")
        assert (client.session, client.session_starting, client.session_started) == (None, False, False)
    else:
        assert all("stop" not in s.call_names for s in sessions.built)
    assert console[-1] == ("dated", "disconnected")


def test_ctrl_c_while_a_stopped_session_lets_go_of_its_algorithm_waits_for_it(client, socket_platform, sessions,
                                                                              console, monkeypatch):
    """The session frees the slot before its release ends: the agent must
    not leave meanwhile, or the algorithm's container outlives it."""
    events = []
    releasing = []

    async def stop(self, channel_name=""):
        await self.session_stopped_callback(self.subfield, self.namespace, channel_name)
        releasing.append(asyncio.get_running_loop().create_future())
        events.append("slot freed")
        await releasing[0]
        events.append("released")

    monkeypatch.setattr(sessions.classes["ObjectDetectionTrainingSession"], "stop", stop)
    socket_platform.greetings += [start_frame(), stop_frame()]
    client.connect()

    def freed_then_release():
        if "slot freed" not in events:
            return False
        # Lets the release end once the Ctrl-C has come.
        asyncio.get_event_loop().call_soon(releasing[0].set_result, None)
        return True

    interrupt_when(freed_then_release)
    client.listen()

    assert events == ["slot freed", "released"] and console[-1] == ("dated", "disconnected")


def test_listen_lets_other_errors_through(client):
    client.connect()

    async def broken():
        raise OSError("boom")

    client.ws.recieve = broken
    with pytest.raises(OSError, match="boom"):
        client.listen()


def test_the_platform_gets_its_answers_over_the_socket(client, socket_platform, sessions):
    async def script():
        socket_platform.send(start_frame(channel="a"))
        await socket_platform.until(lambda: client.session_started)
        socket_platform.send(start_frame(channel="b"))
        socket_platform.send(start_frame(channel="c", weights="other"))

    client.connect()
    interrupt_when(lambda: len(socket_platform.messages) == 2, script)
    client.listen()

    assert socket_platform.messages == [
        {"subfield": c.OBJECT_DETECTION, "namespace": c.TRAINING_SESSION,
         "data": {"type": "TRAINING_SESSION_EXPERIMENT_API_" + c.STATUS,
                  "content": "TRAINING_SESSION_EXPERIMENT_API_" + c.READY}, "channel_name": "b"},
        {"subfield": c.OBJECT_DETECTION, "namespace": c.TRAINING_SESSION,
         "data": {"type": "TRAINING_SESSION_EXPERIMENT_API_" + c.CONFLICT,
                  "content": "TRAINING_SESSION_EXPERIMENT_API_" + c.ANOTHER_SESSION_RUNNING}, "channel_name": "c"},
    ]


def test_only_the_running_session_hears_of_a_reconnection(client, socket_platform, sessions):
    async def script():
        socket_platform.send(start_frame(weights="first"))
        await socket_platform.until(lambda: client.session_started)
        socket_platform.send(stop_frame())
        await socket_platform.until(lambda: client.session is None)
        socket_platform.send(start_frame(weights="second"))
        await socket_platform.until(lambda: client.session_started)
        socket_platform.drop()
        await socket_platform.until(lambda: socket_platform.connections == 2)
        # Answered only once the reconnection, callbacks and all, is over.
        socket_platform.send(start_frame(channel="again", weights="second"))

    client.connect()
    interrupt_when(lambda: len(socket_platform.messages) == 1, script)
    client.listen()

    first, second = sessions.built
    assert sessions.connected_log == [second]
    assert first.call_names == ["start", "stop"]


# The token ---------------------------------------------------------------------


def test_the_token_never_reaches_a_log_even_at_debug_level(client, socket_platform):
    # The machine's side only: the fake platform logs what it receives.
    with debug_records("websockets.client") as records:
        client.connect()

    assert "> GET /machines/m-1/?token=*** HTTP/1.1" in records
    assert [text for text in records if TOKEN in text] == []


CTRL_C_CHILD = """
import asyncio, sys
sys.path.insert(0, {tests!r})
from fakes.companions import provide_missing
provide_missing()
from fakes.credentials import Credentials
from fakes.machine_socket import MachineSocket
from fakes.sessions import SessionKit
from zimra.__internal.connectors import config, machines, constants as c
from zimra.__internal.utils import websocket

websocket.accounts = websocket.authentication = Credentials(token="t")
kit = SessionKit()
kit.plan = "stay"
for name, cls in kit.classes.items():
    setattr(machines, name, cls)
with MachineSocket(token="t") as platform:
    config.__dict__["WS_API_BASE_URL"] = "ws://127.0.0.1:%d" % platform.port
    client = machines.MachineClient("m-1")
    client.connect()
    platform.send({{"namespace": c.TRAINING_SESSION, "channel_name": "ch", "content": {{
        "command": c.START, "subfield": c.OBJECT_DETECTION, "args": {{"args": {{}}, "key": 1, "project_id": 2}}}}}})

    async def announce():
        while not client.session_starting:
            await asyncio.sleep(0.01)
        print("starting", flush=True)

    asyncio.ensure_future(announce())
    client.listen()
    print("calls", kit.last.calls, client.session, flush=True)
"""


def test_a_real_ctrl_c_stops_the_starting_session():
    import os
    import signal
    import subprocess
    import sys

    from fakes.processes import package_root

    tests = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    child = subprocess.Popen([sys.executable, "-c", CTRL_C_CHILD.format(tests=tests)],
                             env=dict(os.environ, PYTHONPATH=package_root()),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        for line in child.stdout:
            if line.strip() == "starting":
                break
        child.send_signal(signal.SIGINT)
        rest, errors = child.communicate(timeout=30)
    finally:
        child.kill()

    assert child.returncode == 0, errors
    lines = rest.splitlines()
    assert lines[-2].endswith(" disconnected")
    assert lines[-1] == "calls [('start', 'ch'), ('stop', '')] None"
