"""An inference session from START to STOP through the machine agent, over
the machine WebSocket and the REST status endpoint of the fake platform,
with a fake algorithm runtime."""
import asyncio
import threading
import time
import types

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


def interrupt_in_the_off_post(machines, monkeypatch, request):
    """The Ctrl-C lands in the stop before its release begins."""
    real = machines.HttpRequest

    def request(url, data=None, **options):
        made = real(url, data=data, **options)
        if (data or {}).get("status") == "OFF":
            def post():
                raise KeyboardInterrupt
            return types.SimpleNamespace(post=post)
        return made

    monkeypatch.setattr(machines, "HttpRequest", request)


def interrupt_as_the_release_thread_starts(machines, monkeypatch, request):
    """The Ctrl-C lands in the stop right after its release's thread has
    started, so the stop ends while the release goes on. Workers end with
    their call here, so that the release gets a thread of its own."""
    from zimra import _runtime_probe as probe

    request.addfinalizer(lambda idle_time=probe.set_worker_idle_time(0): probe.set_worker_idle_time(idle_time))

    class Thread(threading.Thread):
        def start(self):
            job = self._args[2] if self.name == "zimra-worker" else None
            super().start()
            if job is not None and getattr(job[0], "__name__", "") == "release":
                raise KeyboardInterrupt

    monkeypatch.setattr(threading, "Thread", Thread)


@pytest.mark.parametrize("interrupt", [interrupt_in_the_off_post, interrupt_as_the_release_thread_starts])
def test_a_ctrl_c_that_cuts_a_stop_short_still_waits_for_the_algorithm_to_go(
        interrupt, machines, loop, logged_in, socket_platform, status_platform, runtime, session_log, raw_code,
        monkeypatch, request):
    """Otherwise the agent leaves with the algorithm loaded and its container
    running."""
    start_args = {"args": {"algorithm": {"path_name": "yolo", "version_path_name": "v8"}, "weights": "coco",
                           "device": "cpu"}, "key": "s-1", "project_id": 4}
    agent = machines.MachineClient("m-1")
    # The unload takes a moment, and the agent must still be there when it
    # ends.
    runtime.hold["unload"] = types.SimpleNamespace(wait=lambda timeout: time.sleep(0.2))

    async def script():
        socket_platform.send(frame(c.START, "start-ch", start_args, subfield=c.OBJECT_DETECTION))
        await socket_platform.until(lambda: status(c.READY, "start-ch") in socket_platform.messages)
        interrupt(machines, monkeypatch, request)
        socket_platform.send(frame(c.STOP, "stop-ch"))

    agent.connect()
    loop.create_task(script())
    agent.listen()

    assert [call for call in runtime.calls if call[0] in ("unload", "returned", "close")] == [
        ("unload",), ("returned", "unload"), ("close",)]
