"""A running algorithm server, on 127.0.0.1, for the object-detection client.

A python-socketio AsyncServer on aiohttp, with its own event loop in its own
thread. It answers the REST control routes (POST, JSON) and plays the
Socket.IO side of video detection and training from a script the test sets:

    with AlgorithmServer() as server:
        server.frames = [[{"class": "cat", "box": [0, 0, 4, 4]}], []]
        server.video_ending = "video_ended"
        algorithm = ObjectDetectionAlgorithm("cv", "od", "yolo", server.url, False, "c-1")

What arrives is recorded in order: `requests` (REST path, JSON body) and
`events` (Socket.IO event name, data). `transports` limits the Engine.IO
transports the server accepts, so a test can force long-polling.

Endings of a video or training run: "video_ended" / "finished_training",
("error_ocurred", message), ("error_ocurred", None) (the event without
data), "drop" (the server closes the connection), or None (the server falls
silent and keeps the connection).
"""
import asyncio
import threading
import time

import socketio
from aiohttp import web

CONTROL_PATHS = ("/set_version", "/load_weights", "/to_cpu", "/to_gpu", "/unload", "/set", "/detect")


class AlgorithmServer:
    def __init__(self, transports=("polling", "websocket"), port=0):
        self.transports = list(transports)
        self.port = port
        self.requests = []
        self.events = []
        # path -> (reply, status); the default reply is {"ok": true}, and for
        # "/detect" the detections of `image_detections`.
        self.replies = {}
        self.image_detections = [{"class": "cat", "confidence": 0.9, "box": [1, 1, 5, 5]}]
        # Seconds each "/detect" takes before its answer, as a real model's
        # inference does; other requests are answered meanwhile.
        self.detect_delay = 0.0
        # Video script: one payload per frame, sent every `frame_interval`
        # seconds; streamed runs send `frames_before_loaded` of them before
        # "video_loaded" and honour pause and resume requests.
        self.frames = []
        self.frame_interval = 0.002
        self.frames_before_loaded = 0
        # A real server opens the video before its first frame; the client
        # starts drawing meanwhile.
        self.load_delay = 0.05
        self.video_loaded = True
        self.video_ending = "video_ended"
        self.stream_ending = None
        # Training script.
        self.metrics = []
        self.metrics_interval = 0.002
        self.training_ending = "finished_training"
        # Adds "sent_at", the server's monotonic clock at the emit, to each
        # metrics payload (for latency measurements in this process).
        self.stamp_metrics = False
        self.ending_delay = 0.05
        self.emitted = []  # monotonic times of sent "detected" / "new_metrics"
        self.paused = False
        self.connections = 0
        self._loop = None
        self._runner = None
        self._thread = None

    # Test side -------------------------------------------------------------
    @property
    def event_names(self):
        return [name for name, _ in self.events]

    def data_of(self, name):
        return [data for event, data in self.events if event == name]

    def wait_for(self, predicate, timeout=5.0):
        deadline = time.monotonic() + timeout
        while not predicate():
            if time.monotonic() > deadline:
                raise AssertionError("the fake algorithm server waited in vain")
            time.sleep(0.005)

    # Life --------------------------------------------------------------------
    def start(self):
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, name="AlgorithmServer", daemon=True)
        self._thread.start()
        asyncio.run_coroutine_threadsafe(self._serve(), self._loop).result(timeout=10)
        return self

    def stop(self):
        if self._loop is None:
            return
        asyncio.run_coroutine_threadsafe(self._shutdown(), self._loop).result(timeout=10)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(timeout=5)
        self._loop.close()
        self._loop = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    async def _shutdown(self):
        # Scripted runs and long polls still pending end here, not by
        # waiting for them.
        tasks = [task for task in asyncio.all_tasks() if task is not asyncio.current_task()]
        for task in tasks:
            task.cancel()
        if tasks:
            await asyncio.wait(tasks, timeout=1)
        try:
            await asyncio.wait_for(self._runner.cleanup(), timeout=2)
        except asyncio.TimeoutError:
            pass

    async def _serve(self):
        # A long-polling client's disconnect waits for its pending poll, which
        # the server answers at its next ping: ping often.
        self.sio = socketio.AsyncServer(async_mode="aiohttp", transports=self.transports, ping_interval=0.25,
                                        ping_timeout=1)
        app = web.Application()
        self.sio.attach(app)
        for path in CONTROL_PATHS:
            app.router.add_post(path, self._control)
        self._register_events()
        self._runner = web.AppRunner(app, shutdown_timeout=0.5)
        await self._runner.setup()
        site = web.TCPSite(self._runner, "127.0.0.1", self.port)
        await site.start()
        self.port = site._server.sockets[0].getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"

    # REST ------------------------------------------------------------------
    async def _control(self, request):
        body = await request.json() if request.can_read_body else None
        self.requests.append((request.path, body))
        default = {"ok": True}
        if request.path == "/detect":
            default = {"image": body["image"], "detections": self.image_detections}
            if self.detect_delay:
                await asyncio.sleep(self.detect_delay)
        reply, status = self.replies.get(request.path, (default, 200))
        return web.json_response(reply, status=status)

    # Socket.IO ---------------------------------------------------------------
    def _register_events(self):
        sio = self.sio

        @sio.event
        async def connect(sid, environ, auth=None):
            self.connections += 1
            self.events.append(("connect", None))

        @sio.event
        async def disconnect(sid, reason=None):
            self.events.append(("disconnect", None))

        @sio.event
        async def detect_video(sid, data):
            self.events.append(("detect_video", data))
            sio.start_background_task(self._send_video, sid, stream=False)

        @sio.event
        async def start_video_detection(sid, data):
            self.events.append(("start_video_detection", data))
            self.paused = False
            sio.start_background_task(self._send_video, sid, stream=True)

        @sio.event
        async def pause_video_detection(sid, *data):
            self.events.append(("pause_video_detection", None))
            self.paused = True

        @sio.event
        async def resume_video_detection(sid, *data):
            self.events.append(("resume_video_detection", None))
            self.paused = False

        @sio.event
        async def train(sid, data):
            self.events.append(("train", data))
            sio.start_background_task(self._send_metrics, sid)

    async def _send_video(self, sid, stream):
        frames = list(self.frames)
        await asyncio.sleep(self.load_delay)
        if stream:
            for payload in frames[: self.frames_before_loaded]:
                await self._emit_frame(sid, payload)
            frames = frames[self.frames_before_loaded :]
            if not self.video_loaded:
                await self._end(sid, self.stream_ending)
                return
            await self.sio.emit("video_loaded", to=sid)
        for payload in frames:
            while stream and self.paused:
                await asyncio.sleep(0.002)
            await self._emit_frame(sid, payload)
        await self._end(sid, self.stream_ending if stream else self.video_ending)

    async def _emit_frame(self, sid, payload):
        await self.sio.emit("detected", payload, to=sid)
        self.emitted.append(time.monotonic())
        await asyncio.sleep(self.frame_interval)

    async def _send_metrics(self, sid):
        for payload in self.metrics:
            if self.stamp_metrics:
                payload = dict(payload, sent_at=time.monotonic())
            await self.sio.emit("new_metrics", payload, to=sid)
            self.emitted.append(time.monotonic())
            await asyncio.sleep(self.metrics_interval)
        await self._end(sid, self.training_ending)

    async def _end(self, sid, ending):
        if ending is None:
            return
        # The client runs each message on its own thread: an end sent right
        # behind the last payload could overtake it there.
        await asyncio.sleep(self.ending_delay)
        if ending == "drop":
            await self.sio.disconnect(sid)
        elif isinstance(ending, tuple):
            await self.sio.emit(ending[0], ending[1], to=sid)
        else:
            await self.sio.emit(ending, to=sid)
