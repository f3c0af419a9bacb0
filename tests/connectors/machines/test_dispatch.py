"""What the agent does with each frame: the namespace filter, START and
STOP under the one-session rule, other commands, and session callbacks."""
import asyncio
import types

import pytest

from fakes.inference_frames import PREFIX
from fakes.training import settle
from zimra.__internal.connectors import constants as c

NOT_RUNNING = "no session is running currently."
START_FIRST = "no session is running currently. Please start one before sending other commands."


def start_args(**session_args):
    return {"args": {"experiment_id": 7, "setup": [{"key": "epochs", "value": 3}], **session_args},
            "key": "session-1", "project_id": 42}


def frame(command, args=None, channel="ch-1", namespace=c.TRAINING_SESSION, subfield=c.OBJECT_DETECTION,
          **content):
    body = {"command": command, "args": args, **content}
    if command == c.START:
        body["subfield"] = subfield
    return {"namespace": namespace, "content": body, "channel_name": channel}


def deliver(agent, message, timeout=2):
    """Hands one frame to the agent, then lets scheduled session work run."""
    loop = agent.loop
    loop.run_until_complete(asyncio.wait_for(agent._MachineClient__on_message(message), timeout))
    loop.run_until_complete(asyncio.sleep(0.01))


def slot(agent):
    return (agent.session_starting, agent.session_started, agent.session, agent.session_args)


def bring_to(agent, sessions, state, args):
    """Puts the agent in `state` with a session started from `args`."""
    plans = {"started": "start", "starting": "stay", "reporting": "stay", "failed": "fail"}
    if state == "no-session":
        # No class serves OCR inference: the start fails before a session exists.
        deliver(agent, frame(c.START, args, namespace=c.INFERENCE_SESSION, subfield=c.OCR))
    else:
        sessions.plan = plans[state]
        deliver(agent, frame(c.START, args))
        if state == "reporting":
            agent.loop.run_until_complete(sessions.last.send_status(c.PULLING_DATASET, "ch-1"))
    agent.ws.texts.clear()


# START -----------------------------------------------------------------------


def test_start_in_idle_builds_the_session_with_its_twelve_arguments(agent, sessions, console):
    args = start_args()
    starting_while_built = []
    sessions.plan = "stay"
    original = sessions.classes["ObjectDetectionTrainingSession"].__init__

    def spying_init(self, *arguments):
        starting_while_built.append(agent.session_starting)
        original(self, *arguments)

    sessions.classes["ObjectDetectionTrainingSession"].__init__ = spying_init
    deliver(agent, frame(c.START, args, channel="ch-9"))

    session = sessions.last
    assert type(session) is sessions.classes["ObjectDetectionTrainingSession"]
    assert starting_while_built == [True]
    assert session.arguments[:2] == (42, "session-1")
    assert session.run_until_complete == agent.loop.run_until_complete
    assert session.create_task == agent.loop.create_task
    assert session.session_send_status == agent._MachineClient__send_status
    assert session.session_send_download_progress == agent._MachineClient__send_download_progress
    assert session.session_send_metrics_update == agent._MachineClient__send_metrics_update
    assert session.session_send_response == agent._MachineClient__send_response
    assert session.send_error == agent._MachineClient__send_error
    assert session.session_args is args["args"]
    assert agent.ws.connected_callbacks == [session.connected]
    assert session.calls == [("start", "ch-9")]
    assert slot(agent) == (True, False, session, args)
    # The agent itself says nothing to the platform.
    assert agent.ws.sent == [] and console == []


@pytest.mark.parametrize(
    "subfield, namespace, kind",
    [
        (c.OBJECT_DETECTION, c.INFERENCE_SESSION, "ObjectDetectionInferenceSession"),
        (c.OBJECT_DETECTION, c.TRAINING_SESSION, "ObjectDetectionTrainingSession"),
        (c.OCR, c.TRAINING_SESSION, "OCRTrainingSession"),
    ],
)
def test_the_subfield_and_namespace_pick_the_session_class(agent, sessions, subfield, namespace, kind):
    deliver(agent, frame(c.START, start_args(), namespace=namespace, subfield=subfield))

    assert type(sessions.last) is sessions.classes[kind]
    assert agent.session_started and agent.session is sessions.last


@pytest.mark.parametrize(
    "state, same, kind, content",
    [
        ("started", True, c.STATUS, PREFIX + c.READY),
        ("started", False, c.CONFLICT, PREFIX + c.ANOTHER_SESSION_RUNNING),
        ("starting", True, c.STATUS, None),
        ("reporting", True, c.STATUS, c.PULLING_DATASET),
        ("starting", False, c.CONFLICT, PREFIX + c.ANOTHER_SESSION_RUNNING),
        ("failed", True, c.STATUS, None),
        ("no-session", True, c.STATUS, None),
        ("no-session", False, c.CONFLICT, PREFIX + c.ANOTHER_SESSION_RUNNING),
    ],
)
def test_a_repeated_start_is_answered_and_changes_nothing(agent, sessions, state, same, kind, content):
    args = start_args()
    bring_to(agent, sessions, state, args)
    before = slot(agent)
    built = len(sessions.built)
    again = start_args() if same else start_args(weights="other")

    deliver(agent, frame(c.START, again, channel="ch-2", namespace=c.INFERENCE_SESSION, subfield=c.OCR))

    assert agent.ws.sent == [{
        "subfield": c.OCR,
        "namespace": c.INFERENCE_SESSION,
        "data": {"type": PREFIX + kind, "content": content},
        "channel_name": "ch-2",
    }]
    assert slot(agent) == before and len(sessions.built) == built
    assert all("stop" not in s.call_names for s in sessions.built)


def test_arguments_are_the_same_by_value_whatever_the_key_order(agent, sessions):
    bring_to(agent, sessions, "started", {"args": {"a": 1, "b": {"c": [1, 2]}}, "key": 1, "project_id": 2})

    deliver(agent, frame(c.START, {"project_id": 2, "key": 1, "args": {"b": {"c": [1, 2]}, "a": 1}}))
    deliver(agent, frame(c.START, {"project_id": 2, "key": 1, "args": {"b": {"c": [2, 1]}, "a": 1}}))

    assert [m["data"]["type"] for m in agent.ws.sent] == [PREFIX + c.STATUS, PREFIX + c.CONFLICT]


ODD_VALUES = [0, -1, 1.5, True, "2", None]


@pytest.mark.parametrize(
    "args, error",
    [
        ({"args": {}, "project_id": 1}, "'key'"),
        ({"key": 1, "project_id": 1}, "'args'"),
        (["args", "key"], "list indices must be integers or slices, not str"),
    ]
    + [(start_args(download_parallel_files_count=v), "download_parallel_files_count must be a whole number "
        f"of at least 1, not {v!r}") for v in ODD_VALUES]
    + [(start_args(update_interval=v), f"update_interval must be a number of seconds above 0, not {v!r}")
       # 10 ** 400 is past a float's range: no timer waits that long.
       for v in [0, -0.5, True, "1", None, float("nan"), float("inf"), 10 ** 400]],
)
def test_a_start_that_fails_before_its_session_exists(agent, sessions, console, args, error):
    deliver(agent, frame(c.START, args, channel="ch-3"))

    assert sessions.built == []
    assert console == [("error", error)]
    assert agent.ws.sent == [{"namespace": c.NOTIFICATION, "data": {"type": c.ERROR, "message": error},
                              "channel_name": "ch-3"}]
    assert slot(agent) == (True, False, None, args)


def test_a_failing_session_constructor_is_a_failed_start(agent, sessions, console):
    sessions.construction_error = RuntimeError("no GPU here")

    deliver(agent, frame(c.START, start_args()))

    assert console == [("error", "no GPU here")]
    assert agent.ws.sent[0]["data"]["message"] == "no GPU here"


@pytest.mark.parametrize("count, interval", [(1, 1), (8, 0.25), (2 ** 70, 10 ** -9)])
def test_sound_numbers_start_the_session(agent, sessions, count, interval):
    deliver(agent, frame(c.START, start_args(download_parallel_files_count=count, update_interval=interval)))

    assert agent.session_started and agent.ws.sent == []


def test_dispatch_goes_on_while_a_session_is_still_starting(agent, sessions):
    sessions.plan = "stay"
    # Returns although the session's start never ends by itself.
    deliver(agent, frame(c.START, start_args()))
    session = sessions.last
    deliver(agent, frame(c.DETECT_IMAGE, {}, channel="ch-4"))
    deliver(agent, frame(c.STOP, None, channel="ch-5"))

    assert session.calls == [("start", "ch-1"), ("stop", "ch-5")]
    assert agent.ws.sent == [{"namespace": c.NOTIFICATION, "data": {"type": c.ERROR, "message": START_FIRST},
                              "channel_name": "ch-4"}]
    assert slot(agent) == (False, False, None, {})


# STOP ------------------------------------------------------------------------


@pytest.mark.parametrize("state", ["started", "starting", "failed"])
def test_stop_stops_the_session_and_frees_the_slot(agent, sessions, console, state):
    bring_to(agent, sessions, state, start_args())
    session = sessions.last

    deliver(agent, frame(c.STOP, None, channel="ch-6"))

    assert session.calls[-1] == ("stop", "ch-6")
    assert slot(agent) == (False, False, None, {})
    assert agent.ws.sent == [] and console == []


@pytest.mark.parametrize("state", ["idle", "no-session"])
def test_stop_without_a_session_is_refused_and_never_wedges(agent, sessions, console, state):
    if state != "idle":
        bring_to(agent, sessions, state, start_args())
        console.clear()

    deliver(agent, frame(c.STOP, None, channel="ch-7"))

    assert console == [("error", NOT_RUNNING)]
    assert agent.ws.sent == [{"namespace": c.NOTIFICATION, "data": {"type": c.ERROR, "message": NOT_RUNNING},
                              "channel_name": "ch-7"}]
    assert slot(agent) == (False, False, None, {})
    # The next START is accepted.
    deliver(agent, frame(c.START, start_args()))
    assert agent.session_started and agent.session is sessions.last


# Other commands --------------------------------------------------------------


def test_commands_go_to_a_started_inference_session(agent, sessions):
    deliver(agent, frame(c.START, start_args(), namespace=c.INFERENCE_SESSION))

    deliver(agent, frame(c.DOWNLOAD_IMAGE, {"image_url": "http://127.0.0.1:9/a.jpg"}, channel="ch-8",
                         namespace=c.INFERENCE_SESSION))

    assert sessions.last.calls[-1] == ("execute", c.DOWNLOAD_IMAGE, {"image_url": "http://127.0.0.1:9/a.jpg"}, "ch-8")
    assert agent.ws.sent == []


@pytest.mark.parametrize(
    "state, message",
    [
        ("idle", START_FIRST),
        ("starting", START_FIRST),
        ("no-session", START_FIRST),
        ("started", "the running session doesn't take the command DETECT_IMAGE."),
    ],
)
def test_commands_without_a_session_that_takes_them_get_an_error(agent, sessions, console, state, message):
    if state != "idle":
        bring_to(agent, sessions, state, start_args())
        console.clear()
    before = slot(agent)

    deliver(agent, frame(c.DETECT_IMAGE, {}, channel="ch-9"))

    assert console == [("error", message)]
    assert agent.ws.sent == [{"namespace": c.NOTIFICATION, "data": {"type": c.ERROR, "message": message},
                              "channel_name": "ch-9"}]
    assert slot(agent) == before
    assert all("execute" not in s.call_names for s in sessions.built)


# The namespace filter and malformed frames ------------------------------------


@pytest.mark.parametrize("namespace", [c.NOTIFICATION, "", None, c.TRAINING_SESSION.lower(), 5, [c.TRAINING_SESSION]])
def test_frames_of_other_namespaces_are_dropped_silently(agent, sessions, console, namespace):
    # Nothing else of such a frame is read: it has no content at all.
    deliver(agent, {"namespace": namespace})

    assert agent.ws.sent == [] and console == [] and sessions.built == []
    assert slot(agent) == (False, False, None, {})


MALFORMED = "ignored a malformed message: "
TS = c.TRAINING_SESSION


@pytest.mark.parametrize(
    "message, channel, fault",
    [
        ([TS], None, "it is an array, not an object"),
        (None, None, "it is null, not an object"),
        ({}, None, '"namespace" is missing'),
        ({"content": {}, "channel_name": "x"}, "x", '"namespace" is missing'),
        ({"namespace": TS, "content": {"command": c.STOP, "args": None}}, None, '"channel_name" is missing'),
        ({"namespace": TS, "content": {"command": c.STOP, "args": None}, "channel_name": 5}, None,
         '"channel_name" must be a string, not a number'),
        ({"namespace": TS, "channel_name": "x"}, "x", '"content" is missing'),
        ({"namespace": TS, "content": c.STOP, "channel_name": "x"}, "x",
         '"content" must be an object, not a string'),
        ({"namespace": TS, "content": {"args": None}, "channel_name": "x"}, "x", '"command" is missing'),
        ({"namespace": TS, "content": {"command": None, "args": None}, "channel_name": "x"}, "x",
         '"command" must be a string, not null'),
        ({"namespace": TS, "content": {"command": c.STOP}, "channel_name": "x"}, "x", '"args" is missing'),
        ({"namespace": TS, "content": {"command": c.START, "args": start_args()}, "channel_name": "x"}, "x",
         '"subfield" is missing'),
        ({"namespace": TS, "content": {"command": c.START, "args": start_args(), "subfield": [c.OCR]},
          "channel_name": "x"}, "x", '"subfield" must be a string, not an array'),
    ],
)
def test_a_malformed_frame_is_reported_and_changes_nothing(agent, sessions, console, message, channel, fault):
    deliver(agent, message)

    assert console == [("error", MALFORMED + fault)]
    notices = [{"namespace": c.NOTIFICATION, "data": {"type": c.ERROR, "message": MALFORMED + fault},
                "channel_name": channel}]
    assert agent.ws.sent == (notices if channel is not None else [])
    assert slot(agent) == (False, False, None, {}) and sessions.built == []


@pytest.mark.parametrize(
    "content, fault",
    [
        (c.STOP, '"content" must be an object, not a string'),
        ({"args": None}, '"command" is missing'),
        ({"command": 5, "args": None}, '"command" must be a string, not a number'),
        ({"command": c.STOP}, '"args" is missing'),
        ({"command": c.START, "args": start_args()}, '"subfield" is missing'),
    ],
)
def test_the_command_handler_raises_on_malformed_content_before_anything_changes(agent, sessions, console,
                                                                                content, fault):
    with pytest.raises(ValueError) as raised:
        agent.loop.run_until_complete(agent._MachineClient__handle_session(TS, content, "x"))

    assert str(raised.value) == fault
    assert slot(agent) == (False, False, None, {}) and sessions.built == []
    assert agent.ws.sent == [] and console == []


def test_a_frame_that_fails_on_its_way_is_answered_on_its_channel(agent, sessions, console):
    deliver(agent, frame(c.START, start_args()))

    async def broken_stop(channel_name=""):
        raise RuntimeError("the algorithm server went away")

    sessions.last.stop = broken_stop
    deliver(agent, frame(c.STOP, None, channel="ch-2"))

    assert console == [("error", "the algorithm server went away")]
    assert agent.ws.sent == [{"namespace": c.NOTIFICATION,
                              "data": {"type": c.ERROR, "message": "the algorithm server went away"},
                              "channel_name": "ch-2"}]


# Callbacks -------------------------------------------------------------------


def test_a_late_stopped_callback_never_clears_a_newer_session(agent, sessions):
    deliver(agent, frame(c.START, start_args()))
    first = sessions.last
    deliver(agent, frame(c.STOP, None))
    sessions.plan = "stay"
    newer_args = start_args(weights="newer")
    deliver(agent, frame(c.START, newer_args))
    newer = sessions.last

    # The first session reports again, long after it was stopped.
    agent.loop.run_until_complete(first.session_stopped_callback(c.OBJECT_DETECTION, c.TRAINING_SESSION))
    agent.loop.run_until_complete(first.session_started_callback(c.OBJECT_DETECTION, c.TRAINING_SESSION, "x"))

    assert slot(agent) == (True, False, newer, newer_args)
    newer.release()
    settle(agent.loop, lambda: slot(agent) == (False, True, newer, newer_args))


def test_a_session_reports_stopped_once(agent, sessions):
    deliver(agent, frame(c.START, start_args()))
    session = sessions.last
    agent.loop.run_until_complete(session.session_stopped_callback(c.OBJECT_DETECTION, c.TRAINING_SESSION))
    assert slot(agent) == (False, False, None, {})
    sessions.plan = "stay"
    deliver(agent, frame(c.START, start_args()))

    agent.loop.run_until_complete(session.session_stopped_callback(
        subfield=c.OBJECT_DETECTION, namespace=c.TRAINING_SESSION, channel_name="ch-1"))

    assert agent.session is sessions.last and agent.session_starting


def test_the_agent_callbacks_themselves_ignore_who_calls(agent, sessions):
    agent.session_starting = True
    agent.loop.run_until_complete(agent._MachineClient__session_started_callback(None, None))
    assert (agent.session_starting, agent.session_started) == (False, True)
    agent.session_args = {"x": 1}
    agent.session = types.SimpleNamespace(connected=lambda: None)

    agent.loop.run_until_complete(agent._MachineClient__session_stopped_callback(1, 2, channel_name="c"))

    assert slot(agent) == (False, False, None, {})


@pytest.mark.parametrize("ending", ["stop", "stopped-callback"])
def test_an_ended_session_no_longer_hears_of_reconnections(agent, sessions, ending):
    deliver(agent, frame(c.START, start_args(weights="first")))
    first = sessions.last
    if ending == "stop":
        deliver(agent, frame(c.STOP, None))
    else:
        agent.loop.run_until_complete(first.session_stopped_callback(c.OBJECT_DETECTION, c.TRAINING_SESSION))
    deliver(agent, frame(c.START, start_args(weights="second")))

    assert agent.ws.connected_callbacks == [sessions.last.connected]
