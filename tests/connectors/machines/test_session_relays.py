"""The session relays (reports handed to the agent) and the training
experiment notices (REST posts), for the three session classes."""
import json
import types

import pytest

from fakes.agent import RecordingAgent
from fakes.platform import Reply

TRAINING_PREFIX = "TRAINING_SESSION_EXPERIMENT_API_"
CLASSES = ("ObjectDetectionTrainingSession", "OCRTrainingSession", "ObjectDetectionInferenceSession")


def build(machines, loop, name, session_args, agent=None, **ids):
    agent = agent or RecordingAgent()
    session = getattr(machines, name)(*agent.arguments(loop, session_args, **ids))
    return session, agent


def kind_of(constants, name):
    """(subfield, namespace, status prefix, training) of a class."""
    return {
        "ObjectDetectionTrainingSession": (constants.OBJECT_DETECTION, constants.TRAINING_SESSION,
                                           TRAINING_PREFIX, True),
        "OCRTrainingSession": (constants.OCR, constants.TRAINING_SESSION, TRAINING_PREFIX, True),
        "ObjectDetectionInferenceSession": (constants.OBJECT_DETECTION, constants.INFERENCE_SESSION,
                                            "object-detection~_inference-session~_", False),
    }[name]


@pytest.mark.parametrize("name", CLASSES)
def test_each_relay_hands_the_agent_its_report_with_the_session_kind(machines, loop, odd_constants, name):
    subfield, namespace, prefix, training = kind_of(odd_constants, name)
    session, agent = build(machines, loop, name, {"experiment_id": 7})
    progress = {"total_size": 10, "downloaded": 5}
    detections = [{"class": "cat"}]
    with_id = {"experiment_id": 7} if training else {}

    loop.run_until_complete(session.send_status("PULLING"))
    loop.run_until_complete(session.send_status(status="LOADED", channel_name="c-1"))
    loop.run_until_complete(session.send_download_progress(progress, "c-2"))
    loop.run_until_complete(session.send_response("DETECTED", detections))

    assert agent.calls == [
        ("status", (subfield, namespace, prefix + "PULLING"), {**with_id, "channel_name": ""}),
        ("status", (subfield, namespace, prefix + "LOADED"), {**with_id, "channel_name": "c-1"}),
        ("progress", (subfield, namespace, progress), {**with_id, "channel_name": "c-2"}),
        ("response", (subfield, namespace, prefix + "DETECTED", detections, ""), {}),
    ]
    # The very objects go through, unchanged; the status is kept unprefixed.
    assert agent.calls[2][1][2] is progress and agent.calls[3][1][3] is detections
    assert session.status == "LOADED"
    if training:
        loop.run_until_complete(session.send_metrics_update([{"loss": 1}], channel_name="c-3"))
        assert agent.calls[-1] == ("metrics", (subfield, namespace, [{"loss": 1}]),
                                   {"experiment_id": 7, "channel_name": "c-3"})
    else:
        assert not hasattr(session, "send_metrics_update")


@pytest.mark.parametrize("experiment_id", [None, "", 0])
def test_a_training_relay_passes_whatever_experiment_id_the_session_has(machines, loop, experiment_id):
    session, agent = build(machines, loop, "OCRTrainingSession", {"experiment_id": experiment_id})

    loop.run_until_complete(session.send_status("S", "c"))

    assert agent.calls[0][2] == {"experiment_id": experiment_id, "channel_name": "c"}


@pytest.mark.parametrize("name", CLASSES[:2])
def test_without_an_experiment_id_a_training_relay_sends_nothing_but_keeps_the_status(machines, loop, name):
    session, agent = build(machines, loop, name, {})

    for relay in (lambda: session.send_status("S"), lambda: session.send_download_progress({}),
                  lambda: session.send_metrics_update({})):
        with pytest.raises(KeyError, match="experiment_id"):
            loop.run_until_complete(relay())

    assert agent.calls == [] and session.status == "S"


def test_the_inference_relays_never_read_an_experiment_id(machines, loop):
    session, agent = build(machines, loop, "ObjectDetectionInferenceSession", {})

    loop.run_until_complete(session.send_status("S"))

    assert agent.calls[0][2] == {"channel_name": ""}


def test_a_failing_callback_reaches_the_caller_and_the_status_stays(machines, loop):
    agent = RecordingAgent()

    async def refuse(*args, **kwargs):
        raise TypeError("Object of type object is not JSON serializable")

    agent.send_status = refuse
    session, _ = build(machines, loop, "ObjectDetectionInferenceSession", {}, agent=agent)

    with pytest.raises(TypeError, match="JSON"):
        loop.run_until_complete(session.send_status("NEW"))
    assert session.status == "NEW"


# --- experiment notices --------------------------------------------------------


def notices(session, name):
    """(call, path ending, body kind) of the five notices of a session."""
    private = f"_{name}__"
    return [
        (lambda: getattr(session, private + "notify_started")(), "started/", None),
        (lambda: getattr(session, private + "notify_stopped")(), "stopped/", None),
        (lambda: getattr(session, private + "notify_experiment_finished")(), "finished/", None),
        (lambda: getattr(session, private + "notify_out_of_memory")("CUDA out of memory é"), "memory/out/",
         ("out-of-memory~", "CUDA out of memory é")),
        (lambda: session.post_metrics_update([]), "metrics/update/", ("metrics-update~", [])),
    ]


def run(loop, call):
    result = call()
    if result is not None:
        loop.run_until_complete(result)


@pytest.mark.parametrize("name, subfield", [("ObjectDetectionTrainingSession", "object-detection~"),
                                            ("OCRTrainingSession", "ocr~")])
def test_each_notice_posts_once_to_its_experiment_url(machines, loop, odd_constants, platform, name, subfield):
    session, agent = build(machines, loop, name, {"experiment_id": 7}, project_id=3, key="k-1")

    for call, ending, update in notices(session, name):
        run(loop, call)

    base = "/projects/3/training/sessions/k-1/experiments/7/"
    assert [(r.method, r.path) for r in platform.requests] == [
        ("POST", base + ending) for _, ending, _ in notices(session, name)]
    for request, (_, _, update) in zip(platform.requests, notices(session, name)):
        assert request.header("Authorization") == "Token " + platform.token
        assert request.header("Content-Type") == "application/json"
        if update is None:
            assert request.body == b"{}"
        else:
            type_, content = update
            assert json.loads(request.body) == {"content": {
                "subfield": subfield, "namespace": "training-session~",
                "data": {"type": TRAINING_PREFIX + type_, "content": content, "experiment_id": 7}}}
    # Non-ASCII text travels as Unicode escapes, the way every request body does.
    assert b"\\u00e9" in platform.requests[3].body
    assert agent.calls == []


def test_the_platforms_error_replies_are_ignored(machines, loop, platform, session_log):
    platform.route("POST", "/{any*}", lambda r, p: Reply(500, {"error": "boom"}))
    session, _ = build(machines, loop, "OCRTrainingSession", {"experiment_id": "e"})

    for call, _, _ in notices(session, "OCRTrainingSession"):
        run(loop, call)

    assert len(platform.requests) == 5 and session_log == []


def test_without_a_stored_account_no_notice_is_sent(machines, loop, platform):
    platform.credentials.logged_in = False
    session, _ = build(machines, loop, "ObjectDetectionTrainingSession", {"experiment_id": 1})

    for call, _, _ in notices(session, "ObjectDetectionTrainingSession"):
        with pytest.raises(AssertionError, match="^you are not logged in$"):
            run(loop, call)
    assert platform.requests == []


def test_ids_cannot_reach_another_endpoint(machines, loop, platform):
    session, _ = build(machines, loop, "OCRTrainingSession", {"experiment_id": "../../x"}, project_id="a/b",
                       key="k?")

    loop.run_until_complete(session._OCRTrainingSession__notify_started())

    assert platform.requests[0].path == "/projects/a%2Fb/training/sessions/k%3F/experiments/..%2F..%2Fx/started/"


@pytest.mark.parametrize("vm_name, printed", [(None, []), ("", ["notified that experiment finished successfully"]),
                                             ("vm-1", ["notified that experiment finished successfully"])])
def test_the_finished_notice_says_so_on_a_cloud_vm_only(machines, loop, platform, session_log, monkeypatch,
                                                       vm_name, printed):
    if vm_name is None:
        monkeypatch.delenv("GCLOUD_VM_NAME", raising=False)
    else:
        monkeypatch.setenv("GCLOUD_VM_NAME", vm_name)
    session, _ = build(machines, loop, "ObjectDetectionTrainingSession", {"experiment_id": 1})

    loop.run_until_complete(session._ObjectDetectionTrainingSession__notify_experiment_finished())

    assert len(platform.requests) == 1
    assert session_log == [("dated", text) for text in printed]


def test_a_missing_experiment_id_fails_before_any_request(machines, loop, platform):
    session, _ = build(machines, loop, "OCRTrainingSession", {})

    with pytest.raises(KeyError):
        loop.run_until_complete(session.post_metrics_update([{"loss": 1}]))
    assert platform.requests == []


@pytest.mark.parametrize("patched", [False, True])
@pytest.mark.parametrize("name", CLASSES)
def test_a_relay_to_the_agents_own_sender_sends_what_the_sender_would(machines, loop, odd_constants, name, patched):
    subfield, namespace, prefix, training = kind_of(odd_constants, name)
    agent = machines.MachineClient.__new__(machines.MachineClient)
    sent, patched_calls = [], []

    async def send_json(message):
        sent.append(message)

    agent.ws = types.SimpleNamespace(send_json=send_json)
    if patched:
        async def status_sender(*args, **kwargs):
            patched_calls.append((args, kwargs))
        agent._MachineClient__send_status = status_sender
    session = getattr(machines, name)(
        "p-1", "k-1", loop.run_until_complete, loop.create_task, *(
            getattr(agent, "_MachineClient__" + sender) for sender in (
                "session_started_callback", "session_stopped_callback", "send_status", "send_download_progress",
                "send_metrics_update", "send_response", "send_error")), {"experiment_id": 7})

    loop.run_until_complete(session.send_status("LOADED", "c-1"))
    loop.run_until_complete(session.send_response("DETECTED", [{"class": "cat"}], "c-2"))

    # What the agent's senders send when called themselves, as the agent does.
    relayed = list(sent)
    sent.clear()
    if not patched:
        loop.run_until_complete(machines.MachineClient._MachineClient__send_status(
            agent, subfield, namespace, prefix + "LOADED", 7 if training else None, "c-1"))
    loop.run_until_complete(machines.MachineClient._MachineClient__send_response(
        agent, subfield, namespace, prefix + "DETECTED", [{"class": "cat"}], "c-2"))
    assert relayed == sent and len(sent) == (1 if patched else 2)
    assert patched_calls == ([((subfield, namespace, prefix + "LOADED"),
                               {**({"experiment_id": 7} if training else {}), "channel_name": "c-1"})]
                             if patched else [])
