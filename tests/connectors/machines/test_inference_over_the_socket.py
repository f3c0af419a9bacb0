"""An inference session from START to STOP through the machine agent, over
the machine WebSocket and the REST status endpoint of the fake platform,
with a fake algorithm runtime."""
import asyncio

import pytest

from fakes.inference_frames import OWN, PREFIX, frame
from zimra.__internal.connectors import constants as c


def status(value, channel):
    return {"subfield": c.OBJECT_DETECTION, "namespace": c.INFERENCE_SESSION,
            "data": {"type": PREFIX + c.STATUS, "content": OWN + value}, "channel_name": channel}


def test_an_inference_session_serves_detections_from_start_to_stop(machines, loop, logged_in, socket_platform,
                                                                   status_platform, runtime, session_log, raw_code):
    start_args = {"args": {"algorithm": {"path_name": "yolo", "version_path_name": "v8"}, "weights": "coco",
                           "device": "cpu"}, "key": "s-1", "project_id": 4}
    agent = machines.MachineClient("m-1")
    failures = []

    def sent():
        return socket_platform.messages

    async def script():
        try:
            socket_platform.send(frame(c.START, "start-ch", start_args, subfield=c.OBJECT_DETECTION))
            await socket_platform.until(lambda: status(c.READY, "start-ch") in sent())
            socket_platform.send(frame(c.DOWNLOAD_IMAGE, "user-1", {"image_url": "http://images/1.png"}))
            await socket_platform.until(lambda: status(c.IMAGE_DOWNLOADED, "user-1") in sent())
            socket_platform.send(frame(c.DETECT_IMAGE, "user-1", {}))
            await socket_platform.until(lambda: any("response" in m["data"] for m in sent()))
            socket_platform.send(frame(c.STOP, "stop-ch"))
            await socket_platform.until(lambda: status(c.ENDED, "stop-ch") in sent())
        except Exception as failure:
            failures.append(failure)
        # The user's Ctrl-C ends the agent's listening.
        raise KeyboardInterrupt

    agent.connect()
    scripted = loop.create_task(script())
    agent.listen()

    assert isinstance(scripted.exception(), KeyboardInterrupt) and failures == []
    assert sent() == [
        status(c.LOADING_ALGORITHM, "start-ch"), status(c.ALGORITHM_LOADED, "start-ch"),
        status(c.LOADING_WEIGHTS, "start-ch"), status(c.WEIGHTS_LOADED, "start-ch"),
        status(c.SENDING_ALGORITHM_TO_CPU, "start-ch"), status(c.ALGORITHM_SENT_TO_CPU, "start-ch"),
        status(c.READY, "start-ch"),
        status(c.QUEUED, "user-1"), status(c.IMAGE_DOWNLOADED, "user-1"), status(c.QUEUED, "user-1"),
        {"subfield": c.OBJECT_DETECTION, "namespace": c.INFERENCE_SESSION,
         "data": {"type": PREFIX + c.RESPONSE,
                  "response": {"type": OWN + c.IMAGE_DETECTED,
                               "content": [{"class": "cat", "image": "http://images/1.png", "loaded": False}]}},
         "channel_name": "user-1"},
        status(c.ENDED, "stop-ch"),
    ]
    assert status_platform.timeline == [("post", s) for s in ("STARTING", "RUNNING", "STOPPING", "OFF")]
    assert status_platform.requests[0].path == "/projects/4/inference/sessions/s-1/status/set/"
    assert agent.session is None and not agent.session_started
    assert runtime.names()[-2:] == ["unload", "close"]
