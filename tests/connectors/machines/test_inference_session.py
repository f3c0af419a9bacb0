"""The inference session: start, stop and connected with their status posts
and statuses, against a recording agent, the fake platform and a fake
algorithm runtime. Constants have values unlike their names."""
import asyncio

import pytest

from fakes.agent import RecordingAgent
from fakes.training import settle

ARGS = {"algorithm": {"path_name": "yolo", "version_path_name": "v8"}, "weights": "coco", "device": "cpu"}
SUBFIELD, NAMESPACE = "object-detection~", "inference-session~"


def S(name, channel="ch"):
    """A status as the agent receives it, to `channel`."""
    return ("status", f"{SUBFIELD}_{NAMESPACE}_" + name.lower().replace("_", "-") + "~", channel)


def post(status):
    return ("post", status)


PREPARED = [S("LOADING_ALGORITHM"), S("ALGORITHM_LOADED"), S("LOADING_WEIGHTS"), S("WEIGHTS_LOADED")]
STOPPED = [post("STOPPING"), post("OFF"), ("stopped", SUBFIELD, NAMESPACE, "stop-ch"), S("ENDED", "stop-ch")]


@pytest.fixture
def make(machines, loop, odd_constants, status_platform, runtime, session_log, raw_code):
    """make(**session_args) -> a new inference session and its agent; every
    worker left running is stopped at the end."""
    made = []

    def build(**changes):
        agent = RecordingAgent(timeline=status_platform.timeline)
        session = machines.ObjectDetectionInferenceSession(*agent.arguments(loop, {**ARGS, **changes}))
        made.append(session)
        return session, agent

    yield build
    for session in made:
        session.running = False
        session._ObjectDetectionInferenceSession__work.set()
    loop.run_until_complete(asyncio.sleep(0.01))


@pytest.mark.parametrize(
    "device, loaded_for, moves, statuses",
    [
        ("gpu", "cuda", [("to_gpu",)], [S("SENDING_ALGORITHM_TO_GPU"), S("ALGORITHM_SENT_TO_GPU")]),
        ("cpu", "cpu", [("to_cpu",)], [S("SENDING_ALGORITHM_TO_CPU"), S("ALGORITHM_SENT_TO_CPU")]),
        ("mps", "cpu", [], []),
        (None, "cpu", [], []),
    ],
)
def test_a_start_prepares_the_algorithm_for_its_device_and_serves(make, loop, runtime, status_platform, device,
                                                                 loaded_for, moves, statuses):
    session, agent = make(device=device)

    loop.run_until_complete(session.start("ch"))

    assert status_platform.timeline == [post("STARTING"), *PREPARED, *statuses, post("RUNNING"),
                                        ("started", SUBFIELD, NAMESPACE, "ch"), S("READY")]
    assert runtime.calls == [
        ("Client", "remote=True"),
        ("install", {"algorithm_name": "yolo", "version": "v8", "weights": ["coco"]}),
        ("get", "yolo", "version=v8"),
        ("load_weights", "coco", f"device={loaded_for}"),
        *moves,
    ]
    [installer] = runtime.installers
    assert installer.retry is True
    assert installer.remote == {"send_status": session.send_status,
                                "send_download_progress": session.send_download_progress,
                                "send_error": agent.send_error, "channel_name": "ch"}
    assert (session.installing, session.running, session.status) == (False, True, "ready~")
    assert session.algorithm is runtime.algorithms[0] and session.client is runtime.clients[0]
    status_platform.timeline.clear()
    loop.run_until_complete(session.connected())
    assert status_platform.timeline == [post("RUNNING")]


def test_the_status_posts_go_to_the_sessions_endpoint(make, loop, status_platform):
    session, _ = make()
    session.project_id, session.key = 12, "a/b"

    loop.run_until_complete(session.connected())

    [request] = status_platform.requests
    assert request.path == "/projects/12/inference/sessions/a%2Fb/status/set/"
    assert request.json() == {"status": "OFF"}
    assert request.header("Authorization") == "Token " + status_platform.token


STAGES = ["LOADING_ALGORITHM", "ALGORITHM_LOADED", "LOADING_WEIGHTS", "WEIGHTS_LOADED",
          "SENDING_ALGORITHM_TO_CPU", "ALGORITHM_SENT_TO_CPU"]


@pytest.mark.parametrize("stage", STAGES)
def test_a_stop_while_start_reports_a_stage_ends_the_session_for_good(make, loop, runtime, status_platform,
                                                                     stage):
    session, agent = make()
    agent.on_status[S(stage)[1]] = lambda: session.stop("stop-ch")

    loop.run_until_complete(session.start("ch"))
    # The stop goes on after the start has ended, until it has closed the
    # client and reported the end.
    settle(loop, lambda: status_platform.timeline[-1:] == STOPPED[-1:] and runtime.names()[-1:] == ["close"])

    sent = PREPARED + [S("SENDING_ALGORITHM_TO_CPU"), S("ALGORITHM_SENT_TO_CPU")]
    upto = sent.index(S(stage)) + 1
    assert status_platform.timeline == [post("STARTING"), *sent[:upto], *STOPPED]
    loaded = STAGES.index(stage) >= 1
    assert runtime.names().count("unload") == int(loaded) and runtime.names().count("close") == 1
    assert runtime.names()[-1] == "close"
    assert (session.algorithm, session.client, session.running, session.installing) == (None, None, False, False)


def test_a_stop_during_the_installation_cancels_it_at_once(make, loop, runtime, status_platform):
    runtime.install_plan = "hold"
    session, agent = make()
    starting = loop.create_task(session.start("ch"))
    settle(loop, lambda: session.installing)
    loop.run_until_complete(session.connected())
    assert status_platform.timeline == [post("STARTING"), post("STARTING")]

    loop.run_until_complete(session.stop("stop-ch"))

    # Not at a look a second later: the start has ended by the time the stop has.
    assert starting.done() and starting.exception() is None
    assert status_platform.timeline == [post("STARTING"), post("STARTING"), *STOPPED]
    assert runtime.installers[0].cancelled and runtime.installers[0].task.cancelled()
    assert runtime.names()[:2] == ["Client", "install"] and sorted(runtime.names()[2:]) == ["cancel", "close"]
    loop.run_until_complete(session.connected())
    assert status_platform.timeline[-1] == post("OFF")


def test_an_installation_that_ends_lets_the_start_go_on(make, loop, runtime, status_platform):
    runtime.install_plan = "hold"
    session, _ = make()
    starting = loop.create_task(session.start("ch"))
    settle(loop, lambda: session.installing)

    runtime.finish_installation()
    settle(loop, starting.done, timeout=1.5)

    assert status_platform.timeline[-1] == S("READY") and not runtime.installers[0].cancelled


@pytest.mark.parametrize(
    "changes, failure, message, released",
    [
        ({"device": None, "algorithm": {"path_name": "yolo"}}, None, "'version_path_name'", []),
        ({}, ("get", LookupError("yolo is not installed on this machine")), "yolo is not installed on this machine",
         ["close"]),
        ({}, ("load_weights", RuntimeError("no such weights")), "no such weights", ["unload", "close"]),
        ({"device": "gpu"}, ("to_gpu", RuntimeError("cuda is not available")), "cuda is not available",
         ["unload", "close"]),
    ],
)
def test_a_failed_start_posts_error_and_tells_the_channel_and_a_stop_still_ends_it(
        make, loop, runtime, status_platform, session_log, changes, failure, message, released):
    if failure:
        runtime.fail[failure[0]] = failure[1]
    session, _ = make(**changes)

    loop.run_until_complete(session.start("ch"))

    assert status_platform.timeline[0] == post("STARTING")
    assert status_platform.timeline[-2:] == [post("ERROR"), ("error", message, "ch")]
    assert ("dated_error", message) in session_log and not session.running
    status_platform.timeline.clear()
    runtime.calls.clear()

    loop.run_until_complete(session.stop("stop-ch"))
    loop.run_until_complete(session.connected())

    assert status_platform.timeline == [*STOPPED, post("OFF")]
    assert runtime.names() == released


def test_the_error_notice_goes_out_even_when_the_platform_refuses_the_session(make, loop, status_platform,
                                                                             session_log, monkeypatch):
    from zimra.__internal.utils import http

    monkeypatch.setattr(http.accounts, "logged_in", False)
    session, _ = make()

    loop.run_until_complete(session.start("ch"))

    assert status_platform.timeline == [("error", "you are not logged in", "ch")]
    assert session_log == [("dated_error", "you are not logged in")] * 2


def test_a_failed_release_still_ends_the_session_and_says_what_failed(make, loop, runtime, status_platform):
    session, _ = make()
    loop.run_until_complete(session.start("ch"))
    status_platform.timeline.clear()
    runtime.fail["unload"] = RuntimeError("the server went away")

    loop.run_until_complete(session.stop("stop-ch"))
    loop.run_until_complete(session.stop("stop-ch"))

    assert status_platform.timeline == [*STOPPED, ("error", "the server went away", "stop-ch")]
    assert runtime.names()[-2:] == ["unload", "close"] and runtime.names().count("unload") == 1


@pytest.mark.parametrize("second", ["after-the-first", "while-the-first-runs"])
def test_a_session_reports_its_end_once(make, loop, runtime, status_platform, second):
    """The agent's Ctrl-C path stops the session again after a STOP from
    the platform: the second stop ends when the first has, and says nothing."""
    session, agent = make()
    loop.run_until_complete(session.start("ch"))
    status_platform.timeline.clear()
    ending = loop.create_future()
    reached = loop.create_future()

    async def hold():
        reached.set_result(None)
        await ending

    first = loop.create_task(session.stop("stop-ch"))
    if second == "while-the-first-runs":
        # The first stop is held where it reports the end.
        agent.on_status[S("ENDED", "stop-ch")[1]] = hold
        loop.run_until_complete(asyncio.wait_for(reached, 60))
    else:
        loop.run_until_complete(asyncio.wait_for(first, 60))
    again = loop.create_task(session.stop())
    loop.run_until_complete(asyncio.sleep(0.01))
    if second == "while-the-first-runs":
        assert not again.done() and not first.done()

    if not ending.done():
        ending.set_result(None)
    loop.run_until_complete(asyncio.wait_for(asyncio.gather(first, again), 60))

    assert status_platform.timeline == STOPPED
    assert runtime.names()[-2:] == ["unload", "close"] and runtime.names().count("close") == 1


@pytest.mark.parametrize("raw, lines", [(False, []),
                                        (True, ["loading coco weights...", "coco weights loaded successfully",
                                                "yolo ready"])])
def test_raw_code_mode_logs_the_weights_and_readiness(make, loop, session_log, raw_code, raw, lines):
    raw_code(raw)
    session, _ = make()

    loop.run_until_complete(session.start("ch"))

    assert session_log == [("info", line) for line in lines]
