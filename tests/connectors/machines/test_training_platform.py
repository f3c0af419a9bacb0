"""Training sessions through the machine agent with the platform's REST
side real: the experiment notices and metric posts reach a fake platform
over HTTP, and the training loggers are the runtime's own. The preparation
workers and the algorithm stand in."""
import asyncio
import threading

import pytest

from fakes.platform import FakePlatform
from fakes.training import session_arguments, settle

EXPERIMENT = "/projects/p-1/training/sessions/s-1/experiments/7/"


@pytest.fixture
def platform(machines, monkeypatch, sign_in):
    from zimra.__internal.connectors import config
    from zimra.__internal.utils import http

    with FakePlatform() as fake:
        monkeypatch.setitem(config.__dict__, "API_BASE_URL", fake.url)
        sign_in(http, token=fake.token)
        yield fake


@pytest.fixture
def runtime_loggers(machines, monkeypatch, world):
    from zimra.computer_vision.object_detection import loggers

    monkeypatch.setattr(machines, "ObjectDetectionLogger", loggers.ObjectDetectionLogger)
    monkeypatch.setattr(machines, "OCRLogger", loggers.OCRLogger)


def experiment_requests(platform):
    """(ending, body) of every experiment request, in arrival order."""
    found = []
    for request in platform.requests:
        at = request.path.find(EXPERIMENT)
        assert at >= 0, request.path
        assert request.header("Authorization") == "Token " + platform.token
        found.append((request.path[at + len(EXPERIMENT):], request.json()))
    return found


@pytest.mark.parametrize("subfield", ["OBJECT_DETECTION", "OCR"])
@pytest.mark.parametrize("stopped", [False, True])
def test_the_platform_hears_of_an_experiment_from_start_to_its_end(machines, agent_of_this_build, host, world,
                                                                  fast_polls, platform, runtime_loggers, subfield,
                                                                  stopped, workers_end_with_their_call):
    agent, loop = agent_of_this_build, agent_of_this_build.loop
    world.metrics = [{"epoch": number, "loss": 1 / (number + 1)} for number in range(30)]
    world.metrics[3]["summary"] = "epoch 3"
    world.epoch_seconds = 0.01
    start = {"namespace": "TRAINING_SESSION", "channel_name": "ch", "content": {
        "command": "START", "subfield": subfield,
        "args": {"args": session_arguments(update_interval=0.05), "key": "s-1", "project_id": "p-1"}}}
    stop = {"namespace": "TRAINING_SESSION", "channel_name": "ch-2", "content": {"command": "STOP", "args": None}}

    threads_before = set(threading.enumerate())
    async def stop_once_metrics_arrive():
        # A task of the loop: it runs during the OCR logger's nested runs
        # too, as the agent's handling of a STOP frame would.
        while not any(path == "metrics/update/" for path, _ in experiment_requests(platform)):
            await asyncio.sleep(0.005)
        await agent._MachineClient__on_message(stop)

    loop.run_until_complete(agent._MachineClient__on_message(start))
    if stopped:
        loop.create_task(stop_once_metrics_arrive())
    settle(loop, lambda: agent.session is None and not asyncio.all_tasks(loop)
           and set(threading.enumerate()) <= threads_before, timeout=10)

    requests = experiment_requests(platform)
    endings = [ending for ending, _ in requests]
    # A stopped run still posts what it gathered until it noticed the stop.
    end = "stopped/" if stopped else "finished/"
    assert endings[0] == "started/" and endings.count(end) == 1 and set(endings[1:]) == {"metrics/update/", end}
    assert [body for ending, body in requests if ending != "metrics/update/"] == [{}, {}]
    posted = []
    for ending, body in requests:
        if ending != "metrics/update/":
            continue
        data = body["content"]["data"]
        assert (body["content"]["subfield"], body["content"]["namespace"]) == (subfield, "TRAINING_SESSION")
        assert (data["type"], data["experiment_id"]) == ("TRAINING_SESSION_EXPERIMENT_API_METRICS_UPDATE", 7)
        posted.extend(data["content"])
    epochs = [entry["epoch"] for entry in world.metrics]
    assert [entry["epoch"] for entry in posted] == (epochs[:len(posted)] if stopped else epochs)
    if subfield == "OBJECT_DETECTION":
        assert all("summary" not in entry for entry in posted)
