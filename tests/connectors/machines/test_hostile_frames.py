"""Frames the agent can't use, over the machine WebSocket: each is logged
on one line and answered where its channel can be read, and the link stays
up for the next frame. START names that would make paths outside the data
folders are refused."""
import asyncio
import json
import os
import random

import pytest

from fakes.training import session_arguments, settle
from zimra.__internal.connectors import constants as c

TOKEN = "machine-token"
IS = c.INFERENCE_SESSION
NOT_RUNNING = "no session is running currently."
START_FIRST = "no session is running currently. Please start one before sending other commands."
MALFORMED = "ignored a malformed message: "
NOT_JSON = "ignored a message that is not JSON: "


def stop_frame(channel):
    return json.dumps({"namespace": IS, "channel_name": channel, "content": {"command": c.STOP, "args": None}})


def notice(channel, message):
    return {"namespace": c.NOTIFICATION, "data": {"type": c.ERROR, "message": message}, "channel_name": channel}


@pytest.fixture
def lines(machines, monkeypatch, console):
    """The console lines of the agent and of its WebSocket client, in one list."""
    from zimra.__internal.utils import websocket

    monkeypatch.setattr(websocket, "log", machines.log)
    return console


HOSTILE = [
    pytest.param('{"namespace": "', NOT_JSON, None, id="invalid-json"),
    pytest.param(b"\x80\xfe\xff\x00", NOT_JSON, None, id="binary-not-utf-8"),
    pytest.param("[" * 50_000 + "]" * 50_000, NOT_JSON, None, id="nested-too-deep"),
    pytest.param("[1, 2]", MALFORMED + "it is an array, not an object", None, id="list"),
    pytest.param("null", MALFORMED + "it is null, not an object", None, id="null"),
    pytest.param("{}", MALFORMED + '"namespace" is missing', None, id="empty-object"),
    pytest.param(json.dumps({"namespace": IS, "channel_name": "bad"}), MALFORMED + '"content" is missing', "bad",
                 id="no-content"),
    pytest.param(json.dumps({"namespace": IS, "channel_name": "bad", "content": {"args": None}}),
                 MALFORMED + '"command" is missing', "bad", id="no-command"),
    pytest.param(json.dumps({"namespace": IS, "content": {"command": c.STOP, "args": None}}),
                 MALFORMED + '"channel_name" is missing', None, id="no-channel"),
    pytest.param(json.dumps({"namespace": IS, "channel_name": "bad", "content": c.STOP}),
                 MALFORMED + '"content" must be an object, not a string', "bad", id="string-content"),
    pytest.param(json.dumps({"namespace": IS, "channel_name": ["bad"], "content": {"command": 5, "args": None}}),
                 MALFORMED + '"channel_name" must be a string, not an array', None, id="wrong-types"),
    # Valid, and bigger than the WebSocket library reads by default.
    pytest.param(json.dumps({"namespace": IS, "channel_name": "big",
                             "content": {"command": c.DETECT_IMAGE, "args": {"padding": "x" * 2 * 2**20}}}),
                 START_FIRST, "big", id="two-mebibytes"),
]


@pytest.mark.parametrize("raw, logged, answered_on", HOSTILE)
def test_a_hostile_frame_leaves_the_link_up_for_the_next_one(machines, loop, logged_in, socket_platform, sessions,
                                                            lines, raw, logged, answered_on):
    agent = machines.MachineClient("m-1")
    failures = []

    async def script():
        try:
            socket_platform.send_raw(raw)
            socket_platform.send_raw(stop_frame("after"))
            # A dropped link would be back only after the 5 s reconnection wait.
            await socket_platform.until(lambda: notice("after", NOT_RUNNING) in socket_platform.messages, timeout=2.0)
        except Exception as failure:
            failures.append(failure)
        raise KeyboardInterrupt

    agent.connect()
    loop.create_task(script())
    agent.listen()

    assert failures == []
    assert socket_platform.connections == 1 and "disconnected" not in [text for _, text in lines[:-1]]
    [bad_frame, stop_answer] = [text for kind, text in lines if kind == "error"]
    assert bad_frame.startswith(logged) and "\n" not in bad_frame and TOKEN not in bad_frame
    assert stop_answer == NOT_RUNNING
    answers = [message["channel_name"] for message in socket_platform.messages]
    assert answers == ([answered_on] if answered_on else []) + ["after"]
    assert sessions.built == []


# Frames made at random ------------------------------------------------------------

def random_value(rng, depth=0):
    """Any JSON value, shallow enough to stay readable in a failure."""
    kinds = 7 if depth < 3 else 5
    kind = rng.randrange(kinds)
    if kind == 0:
        return None
    if kind == 1:
        return rng.random() < 0.5
    if kind == 2:
        return rng.choice([0, -1, 1, 2**63, 1.5, float("inf")])
    if kind in (3, 4):
        return rng.choice(["", "ch", IS, c.TRAINING_SESSION, c.STOP, c.DETECT_IMAGE, "caf\u00e9", "a\nb"])
    if kind == 5:
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(3))]
    return {rng.choice(["namespace", "content", "command", "args", "x"]): random_value(rng, depth + 1)
            for _ in range(rng.randrange(3))}


def random_fields(rng, plausible):
    """An object with each of the `plausible` fields (name: make a value)
    missing, of a plausible value or of any value."""
    fields = {}
    for key, value in plausible.items():
        roll = rng.random()
        if roll < 0.7:
            fields[key] = value()
        elif roll < 0.9:
            fields[key] = random_value(rng)
    return fields


def random_frame(rng):
    """A session frame made of random fields; now and then no frame at all.
    START is never among the commands: a session set up here would be
    another test."""
    if rng.random() < 0.05:
        return random_value(rng)
    content = {
        "command": lambda: rng.choice([c.STOP, c.DETECT_IMAGE, "other"]),
        "args": lambda: None,
        "subfield": lambda: c.OBJECT_DETECTION,
    }
    return random_fields(rng, {
        "namespace": lambda: rng.choice([IS, c.TRAINING_SESSION, c.NOTIFICATION]),
        "channel_name": lambda: "ch",
        "content": lambda: random_fields(rng, content),
    })


def test_every_random_frame_is_handled_or_refused_in_at_most_one_line(agent_of_this_build, sessions, console):
    agent = agent_of_this_build
    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    for number in range(2000):
        frame = random_frame(rng)
        had_lines, had_sent = len(console), len(agent.ws.sent)
        agent.loop.run_until_complete(agent._MachineClient__on_message(frame))
        new_lines = [text for _, text in console[had_lines:]]
        context = f"seed {seed}, frame {number}: {frame!r} -> {new_lines!r}"
        assert len(new_lines) <= 1 and all("\n" not in text for text in new_lines), context
        for sent in agent.ws.sent[had_sent:]:
            assert sent["namespace"] == c.NOTIFICATION and sent["data"]["type"] == c.ERROR, context
            assert sent["channel_name"] == frame["channel_name"] and sent["data"]["message"] in new_lines, context
    assert sessions.built == [] and agent.session is None


# Names that become folders -----------------------------------------------------

PATH_LIKE = ["../x", "a/b", ".", "..", "x\0y"]


def with_algorithm(field, value):
    algorithm = {"path_name": "yolo", "version_path_name": "v3", field: value}
    return {"algorithm": algorithm}


FIELDS = {
    "project": lambda value: ({"project_id": value}, {}),
    "dataset": lambda value: ({}, {"dataset": value}),
    "experiment": lambda value: ({}, {"experiment": value}),
    "algorithm": lambda value: ({}, with_algorithm("path_name", value)),
    "version": lambda value: ({}, with_algorithm("version_path_name", value)),
}


def files_below(root):
    return sorted(os.path.join(folder, name) for folder, _, names in os.walk(root) for name in names)


@pytest.mark.parametrize("value", PATH_LIKE)
@pytest.mark.parametrize("field", list(FIELDS))
@pytest.mark.parametrize("namespace", [c.TRAINING_SESSION, c.INFERENCE_SESSION])
def test_a_start_with_a_path_for_a_name_is_refused(machines, agent_of_this_build, home, world, runtime, notices,
                                                    console, namespace, field, value):
    agent = agent_of_this_build
    outer, inner = FIELDS[field](value)
    start = {"args": session_arguments(**inner), "key": "k-1", "project_id": "project-1", **outer}
    before = files_below(home.parent)

    agent.loop.run_until_complete(agent._MachineClient__on_message({
        "namespace": namespace, "channel_name": "ch",
        "content": {"command": c.START, "subfield": c.OBJECT_DETECTION, "args": start}}))
    settle(agent.loop, lambda: agent.ws.sent)
    agent.loop.run_until_complete(asyncio.sleep(0.05))

    [refusal] = agent.ws.sent
    assert refusal["namespace"] == c.NOTIFICATION and refusal["data"]["type"] == c.ERROR
    assert refusal["channel_name"] == "ch" and console == [("error", refusal["data"]["message"])]
    assert agent.session is None and not agent.session_started
    # Nothing was set up, so nothing was written anywhere.
    assert world.workers == [] and runtime.installers == [] and runtime.clients == []
    assert files_below(home.parent) == before
