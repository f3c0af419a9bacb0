"""The agent over hundreds of inference sessions, START to STOP over the
machine WebSocket, with the fake platform and a fake algorithm runtime: an
ended session leaves nothing behind, freed by reference counting alone, and
after a reconnection only the running session reports its state."""
import asyncio
import gc
import os

import pytest

from fakes.inference_frames import frame
from zimra.__internal.connectors import constants as c

OWN = f"{c.OBJECT_DETECTION}_{c.INFERENCE_SESSION}_"
START_ARGS = {"args": {"algorithm": {"path_name": "yolo", "version_path_name": "v8"}, "weights": "coco",
                       "device": "cpu"}, "key": "s-1", "project_id": 4}
# Sessions run before the first count: caches and pools fill up on first use.
WARM_UP = 5


def objects():
    return len(gc.get_objects())


def descriptors():
    return len(os.listdir("/proc/self/fd"))


class Driver:
    """Runs inference sessions through the agent as the platform does, and
    forgets what the fakes recorded, so that only the agent's own objects
    are counted."""

    def __init__(self, agent, socket, platform, runtime):
        self.agent, self.socket, self.platform, self.runtime = agent, socket, platform, runtime

    def latest(self, count):
        return [message for _, message in self.socket.received[-count:]]

    def answered(self, channel, content=None):
        for message in self.latest(4):
            if message.get("channel_name") == channel and (
                    content is None or message["data"].get("content") == OWN + content
                    or "response" in message["data"]):
                return True
        return False

    async def until(self, condition, timeout=5.0):
        for _ in range(int(timeout / 0.001)):
            if condition():
                return
            await asyncio.sleep(0.001)
        raise AssertionError("condition not met in time")

    async def start(self, n):
        self.socket.send(frame(c.START, f"start-{n}", START_ARGS, subfield=c.OBJECT_DETECTION))
        await self.until(lambda: self.answered(f"start-{n}", c.READY))

    async def session(self, n, commands=False):
        await self.start(n)
        if commands:
            self.socket.send(frame(c.DOWNLOAD_IMAGE, f"user-{n}", {"image_url": "http://images/1.png"}))
            self.socket.send(frame(c.DETECT_IMAGE, f"user-{n}", {}))
            await self.until(lambda: any("response" in m["data"] for m in self.latest(2)))
        self.socket.send(frame(c.STOP, f"stop-{n}"))
        await self.until(lambda: self.answered(f"stop-{n}", c.ENDED) and self.agent.session is None)

    async def settle(self):
        for _ in range(5):
            await asyncio.sleep(0.01)
        for kept in (self.runtime.calls, self.runtime.clients, self.runtime.algorithms, self.runtime.installers,
                     self.runtime.images, self.platform.timeline, self.socket.received):
            kept.clear()
        self.platform.forget_requests()


@pytest.fixture
def driver(machines, loop, logged_in, socket_platform, status_platform, runtime, session_log, raw_code):
    agent = machines.MachineClient("m-1")
    agent.ws.reconnection_interval = 0.01
    return Driver(agent, socket_platform, status_platform, runtime)


def run(driver, script):
    """Runs `script` next to the agent's listening, then ends the listening
    as the user's Ctrl-C does; returns what the script returned."""
    outcome = {}

    async def scripted():
        try:
            outcome["value"] = await script()
        except Exception as failure:
            outcome["failure"] = failure
        raise KeyboardInterrupt

    driver.agent.connect()
    driver.agent.loop.create_task(scripted())
    driver.agent.listen()
    if "failure" in outcome:
        raise outcome["failure"]
    return outcome["value"]


def test_ended_sessions_are_let_go_and_only_the_running_one_reports_after_a_drop(driver, socket_platform,
                                                                                status_platform):
    async def script():
        for n in range(WARM_UP):
            await driver.session(n)
        await driver.settle()
        gc.collect()
        before = objects()
        for n in range(WARM_UP, 200):
            await driver.session(n)
        await driver.settle()
        gc.collect()
        after = objects()

        await driver.start(200)
        status_platform.timeline.clear()
        socket_platform.drop()
        await driver.until(lambda: socket_platform.connections == 2 and status_platform.timeline)
        # What the reconnection posts comes before anything the STOP posts.
        socket_platform.send(frame(c.STOP, "stop-200"))
        await driver.until(lambda: driver.answered("stop-200", c.ENDED))
        return before, after

    before, after = run(driver, script)

    assert status_platform.timeline == [("post", "RUNNING"), ("post", "STOPPING"), ("post", "OFF")]
    # A session kept alive is some 80 objects.
    assert after - before < 100


def test_a_thousand_sessions_need_no_garbage_collector(driver):
    """With the collector off, an ended session must be freed by reference
    counting: a reference cycle through it would keep it, and everything
    it holds, for good."""

    async def script():
        for n in range(WARM_UP):
            await driver.session(n, commands=True)
        await driver.settle()
        before = objects(), descriptors()
        for n in range(WARM_UP, 1000):
            await driver.session(n, commands=n % 10 == 0)
        await driver.settle()
        # A connection the fake platform's threads are still closing is given a moment.
        await driver.until(lambda: descriptors() <= before[1])
        return before, (objects(), descriptors())

    gc.collect()
    gc.disable()
    try:
        before, after = run(driver, script)
    finally:
        gc.enable()

    assert after[1] == before[1]
    # Far less than one object a session: nothing of a session stays.
    assert after[0] - before[0] < 100
