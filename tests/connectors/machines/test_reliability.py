"""The platform's connection breaks again and again while a session
streams its statuses and progress: the agent reconnects every time, tells
the session each time, and every message reaches the platform once."""
import asyncio
import random
import threading
import time

from fakes.machine_socket import MachineSocket
from zimra.__internal.connectors import constants as c

TOKEN = "machine-token"
BREAKS = 50
MESSAGES = 400


class StreamingSession:
    """Reports MESSAGES numbered statuses and progress reports, a little
    apart, as a session pulling a dataset does."""

    built = []

    def __init__(self, *arguments):
        (self.project_id, self.key, self.run_until_complete, self.create_task, self.session_started_callback,
         self.session_stopped_callback, self.session_send_status, self.session_send_download_progress,
         self.session_send_metrics_update, self.session_send_response, self.send_error,
         self.session_args) = arguments
        self.status = None
        self.connected_count = 0
        self.done = False
        StreamingSession.built.append(self)

    async def connected(self):
        self.connected_count += 1

    async def stop(self, channel_name=""):
        await self.session_stopped_callback(c.OBJECT_DETECTION, c.TRAINING_SESSION, channel_name)

    async def start(self, channel_name=""):
        await self.session_started_callback(c.OBJECT_DETECTION, c.TRAINING_SESSION, channel_name)
        pace = random.Random(7)
        for number in range(MESSAGES):
            if number % 2:
                await self.session_send_download_progress(
                    c.OBJECT_DETECTION, c.TRAINING_SESSION, {"downloaded": number}, experiment_id=1,
                    channel_name=channel_name)
            else:
                await self.session_send_status(c.OBJECT_DETECTION, c.TRAINING_SESSION, f"status-{number}",
                                               experiment_id=1, channel_name=channel_name)
            await asyncio.sleep(pace.uniform(0, 0.004))
        self.done = True


def number_of(message):
    content = message["data"]["content"]
    return content["downloaded"] if isinstance(content, dict) else int(content.split("-")[1])


def test_fifty_broken_connections_lose_and_repeat_nothing(machines, loop, logged_in, ws_base, console,
                                                          monkeypatch):
    monkeypatch.setattr(machines, "ObjectDetectionTrainingSession", StreamingSession)
    StreamingSession.built = []
    with MachineSocket(token=TOKEN) as platform:
        ws_base(f"ws://127.0.0.1:{platform.port}")
        client = machines.MachineClient("m-1")
        client.ws.reconnection_interval = 0.01
        client.connect()
        platform.send({"namespace": c.TRAINING_SESSION, "channel_name": "ch",
                       "content": {"command": c.START, "subfield": c.OBJECT_DETECTION,
                                   "args": {"args": {"experiment_id": 1}, "key": "k", "project_id": 1}}})
        cuts = []

        def break_again_and_again():
            moments = random.Random(11)
            for number in range(BREAKS):
                deadline = time.monotonic() + 10
                # Each break hits a connection of its own.
                while platform.connections < number + 1 or platform._current is None:
                    if time.monotonic() > deadline:
                        return
                    time.sleep(0.001)
                time.sleep(moments.uniform(0, 0.03))
                platform.cut()
                cuts.append(number)

        breaker = threading.Thread(target=break_again_and_again, daemon=True)

        async def until_all_delivered():
            breaker.start()
            for _ in range(6000):
                streamed = StreamingSession.built and StreamingSession.built[0].done
                if streamed and not breaker.is_alive() and len(platform.messages) >= MESSAGES:
                    break
                await asyncio.sleep(0.01)
            raise KeyboardInterrupt

        watcher = asyncio.ensure_future(until_all_delivered())
        watcher.add_done_callback(lambda done: done.exception())
        client.listen()
        breaker.join(5)

        [session] = StreamingSession.built
        numbers = sorted(number_of(message) for message in platform.messages)
        assert len(cuts) == BREAKS and platform.connections >= BREAKS + 1
        assert numbers == list(range(MESSAGES))
        # After each reconnection the session heard of it.
        assert session.connected_count == platform.connections - 1
