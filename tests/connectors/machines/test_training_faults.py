"""STOP at random moments of a training session's life, through the
machine agent: while the algorithm installs, the dataset is pulled or
translated, the algorithm is obtained, and while it trains. Every time the
agent ends idle, nothing of the stopped session keeps running, the agent
hears of the end once, and a START sent right after the STOP runs."""
import asyncio
import random
import threading
import time

import pytest

from fakes.training import session_arguments

STAGES = {
    # stage: the event that opens it
    "installing": ("worker", "algorithm"),
    "pulling": ("worker", "pull"),
    "translating": ("worker", "translate"),
    "loading": ("get",),
    "training": ("posted",),
}
MOMENTS = 20


class Watched(list):
    """An event list that tells `watch` of every event as it is added."""

    def __init__(self, watch):
        super().__init__()
        self.watch = watch

    def append(self, event):
        super().append(event)
        self.watch(event)


def counted(base, reports):
    """`base` whose sessions note every end they report to the agent."""

    class Counted(base):
        def __init__(self, *arguments):
            arguments = list(arguments)
            stopped_callback = arguments[5]

            async def reporting(*args, **kwargs):
                reports.append(self)
                await stopped_callback(*args, **kwargs)

            arguments[5] = reporting
            super().__init__(*arguments)

    return Counted


def frame(namespace, channel, content):
    return {"namespace": namespace, "channel_name": channel, "content": content}


def wait_until(loop, done, what, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not done():
        assert time.monotonic() < deadline, "timed out waiting until " + what
        loop.run_until_complete(asyncio.sleep(0.005))


def test_a_stop_at_any_moment_leaves_the_agent_idle_and_ready(machines, agent_of_this_build, host, world, notices,
                                                              fast_polls, workers_end_with_their_call):
    agent, loop = agent_of_this_build, agent_of_this_build.loop
    rng = random.Random(20)
    reports = []
    agent.session_classes["OBJECT_DETECTION"]["TRAINING_SESSION"] = counted(machines.ObjectDetectionTrainingSession,
                                                                            reports)
    agent.session_classes["OCR"]["TRAINING_SESSION"] = counted(machines.OCRTrainingSession, reports)
    threads_before = set(threading.enumerate())
    stop_plan = {}
    handled = []

    def send(message):
        async def deliver():
            await agent._MachineClient__on_message(message)
            handled.append(message)
        loop.create_task(deliver())

    def watch(event):
        plan = stop_plan.get("stage")
        if plan is not None and event[:len(STAGES[plan])] == STAGES[plan]:
            stop_plan["stage"] = None
            # Events of a training thread come from that thread.
            loop.call_soon_threadsafe(loop.call_later, stop_plan["delay"], send, stop_plan["frame"])

    world.events = Watched(watch)
    world.metrics = [{"epoch": number} for number in range(40)]
    world.epoch_seconds = 0.005
    stages = list(STAGES) * (MOMENTS // len(STAGES))
    rng.shuffle(stages)

    for moment, stage in enumerate(stages):
        subfield = ("OBJECT_DETECTION", "OCR")[moment % 2]
        for name in ("algorithm", "pull", "translate"):
            world.durations[name] = rng.uniform(0.02, 0.08)
        # Without raw code a metric stream runs in one go and sends nothing
        # to the platform's REST side: a STOP finds it over.
        host.raw_code = stage == "training" or rng.random() < 0.7
        channel = f"ch-{moment}"
        stop = frame("TRAINING_SESSION", channel, {"command": "STOP", "args": None})
        stop_plan.update(stage=stage, frame=stop, delay=0 if stage == "loading" else rng.uniform(0, 0.06))
        start = frame("TRAINING_SESSION", channel, {"command": "START", "subfield": subfield, "args": {
            "args": session_arguments(update_interval=0.02), "key": f"s-{moment}", "project_id": "p-1"}})
        reports_before, sent_before = len(reports), len(agent.ws.texts)

        loop.run_until_complete(agent._MachineClient__on_message(start))
        stopped = agent.session
        wait_until(loop, lambda: stop in handled, f"the STOP of moment {moment} ({stage}) is handled")

        # A new START right after the STOP, while the stopped one winds down.
        again = frame("TRAINING_SESSION", channel, {"command": "START", "subfield": subfield, "args": {
            "args": session_arguments(update_interval=0.02), "key": f"s-{moment}-again", "project_id": "p-1"}})
        loop.run_until_complete(agent._MachineClient__on_message(again))
        following = agent.session
        assert following is not stopped and following is not None
        # An OCR training holds the loop until it ends: the session may have
        # run to its end by the time the loop is free again.
        wait_until(loop, lambda: agent.session_started or following in reports,
                   f"the START after moment {moment} ({stage}) runs")
        loop.run_until_complete(agent._MachineClient__on_message(
            frame("TRAINING_SESSION", channel, {"command": "STOP", "args": None})))
        wait_until(loop, lambda: not asyncio.all_tasks(loop) and set(threading.enumerate()) <= threads_before,
                   f"everything of moment {moment} ({stage}) has ended")

        assert (agent.session, agent.session_starting, agent.session_started) == (None, False, False)
        assert reports[reports_before:].count(stopped) <= 1
        assert reports[reports_before:].count(following) == 1
        errors = [text for text in agent.ws.texts[sent_before:] if '"ERROR"' in text]
        # A training that ended by itself before its STOP came leaves the
        # STOP nothing to stop; nothing else is an error.
        assert all("no session is running currently." in text for text in errors), errors
        assert reports[reports_before:].count(stopped) == 1 or errors

    assert not host.lines or all(kind == "dated_error" and "no session" in text for kind, text in host.lines)
