"""The messages the machine sends: exact JSON text, key order included."""
import pytest

from zimra.__internal.connectors import constants as c

P = "TRAINING_SESSION_EXPERIMENT_API_"
OD, TS, IS = c.OBJECT_DETECTION, c.TRAINING_SESSION, c.INFERENCE_SESSION


def event(subfield, namespace, data, channel):
    return (f'{{"subfield": "{subfield}", "namespace": "{namespace}", "data": {data}, '
            f'"channel_name": "{channel}"}}')


def notice(kind, message, channel):
    return f'{{"namespace": "{c.NOTIFICATION}", "data": {{"type": "{kind}", "message": "{message}"}}, "channel_name": "{channel}"}}'


@pytest.mark.parametrize(
    "sender, args, kwargs, text",
    [
        ("send_status", (OD, TS, "s"), {},
         event(OD, TS, f'{{"type": "{P}{c.STATUS}", "content": "s"}}', "")),
        ("send_status", (OD, TS, "s", 0, "ch"), {},
         event(OD, TS, f'{{"type": "{P}{c.STATUS}", "content": "s", "experiment_id": 0}}', "ch")),
        ("send_status", (OD, IS, None), {"experiment_id": "", "channel_name": "ch"},
         event(OD, IS, f'{{"type": "{P}{c.STATUS}", "content": null, "experiment_id": ""}}', "ch")),
        ("send_status", (c.OCR, TS, "s"), {"experiment_id": None, "channel_name": "é"},
         event(c.OCR, TS, f'{{"type": "{P}{c.STATUS}", "content": "s"}}', "\\u00e9")),
        ("send_download_progress", (OD, TS, {"total_size": 10, "downloaded": 5, "bytes_per_second": 2.5}, 3),
         {}, event(OD, TS, f'{{"type": "{P}{c.DOWNLOAD_PROGRESS}", "content": {{"total_size": 10, '
                           f'"downloaded": 5, "bytes_per_second": 2.5}}, "experiment_id": 3}}', "")),
        ("send_metrics_update", (OD, TS, {"loss": 0.5}), {"experiment_id": 9},
         event(OD, TS, f'{{"type": "{P}{c.METRICS_UPDATE}", "content": {{"loss": 0.5}}, "experiment_id": 9}}', "")),
        ("send_conflict", (OD, IS, "busy"), {"channel_name": "ch"},
         event(OD, IS, f'{{"type": "{P}{c.CONFLICT}", "content": "busy"}}', "ch")),
        ("send_response", (OD, IS, "OD_IS_IMAGE_DETECTED", [{"label": "cat"}], "ch"), {},
         event(OD, IS, f'{{"type": "{P}{c.RESPONSE}", "response": {{"type": "OD_IS_IMAGE_DETECTED", '
                       f'"content": [{{"label": "cat"}}]}}}}', "ch")),
        ("send_error", ("it broke",), {}, notice(c.ERROR, "it broke", "")),
        ("send_warning", ("careful",), {"channel_name": "ch"}, notice(c.WARNING, "careful", "ch")),
        ("send_success", ("done", "ch"), {}, notice(c.SUCCESS, "done", "ch")),
    ],
)
def test_every_sender_writes_one_message_in_platform_order(agent, sender, args, kwargs, text):
    method = getattr(agent, f"_MachineClient__{sender}")

    assert agent.loop.run_until_complete(method(*args, **kwargs)) is None

    assert agent.ws.texts == [text]


@pytest.mark.parametrize(
    "command, expected",
    [(c.READY, P + c.READY), (5, P + "5"), (None, P + "None"), ("", P), (2.5, P + "2.5")],
)
def test_the_prefix_is_the_same_for_every_session_kind(agent, command, expected):
    for subfield, namespace in [(OD, TS), (OD, IS), (c.OCR, TS), (None, None)]:
        assert agent.get_prefixed_command(subfield, namespace, command) == expected


def test_the_constants_are_read_when_sending(agent, monkeypatch):
    monkeypatch.setattr(c, "STATUS", "STATE")
    monkeypatch.setattr(c, "NOTIFICATION", "NOTICE")

    agent.loop.run_until_complete(agent._MachineClient__send_status(OD, TS, "s"))
    agent.loop.run_until_complete(agent._MachineClient__send_error("e"))

    assert [m["data"]["type"] for m in agent.ws.sent] == [P + "STATE", c.ERROR]
    assert agent.ws.sent[1]["namespace"] == "NOTICE"


def test_a_message_json_cant_write_is_never_sent(machines, loop, logged_in, ws_base, sessions):
    # The agent's real WebSocket client, never connected: the encoding fails
    # before any send is tried.
    client = machines.MachineClient("m-1")

    with pytest.raises(TypeError):
        loop.run_until_complete(client._MachineClient__send_error(object(), "ch"))
    with pytest.raises(TypeError):
        loop.run_until_complete(client._MachineClient__send_status(OD, TS, {1, 2}))
