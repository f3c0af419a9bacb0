"""The inference session's command queue: QUEUED on arrival, one command at
a time in order of arrival across channels, one image per channel, and a
failing command answered on its channel without stopping the queue."""
import asyncio

import pytest

from fakes.agent import RecordingAgent
from fakes.training import settle

ARGS = {"algorithm": {"path_name": "yolo", "version_path_name": "v8"}, "weights": "coco", "device": "cpu"}
PREFIX = "object-detection~_inference-session~_"
DOWNLOAD, DETECT = "download-image~", "detect-image~"


def queued(channel):
    return ("status", PREFIX + "queued~", channel)


def downloaded(channel):
    return ("status", PREFIX + "image-downloaded~", channel)


def detected(channel, url, loaded=False):
    return ("response", PREFIX + "image-detected~", [{"class": "cat", "image": url, "loaded": loaded}], channel)


@pytest.fixture
def serving(machines, loop, odd_constants, status_platform, runtime, session_log, raw_code):
    """A started inference session; its timeline holds what came after READY."""
    agent = RecordingAgent()
    session = machines.ObjectDetectionInferenceSession(*agent.arguments(loop, ARGS))
    loop.run_until_complete(session.start("ch"))
    assert agent.timeline[-1] == ("status", PREFIX + "ready~", "ch")
    agent.timeline.clear()
    runtime.calls.clear()
    session.agent = agent
    yield session
    session.running = False
    session._ObjectDetectionInferenceSession__work.set()
    loop.run_until_complete(asyncio.sleep(0.01))


def send(loop, session, *commands, finish=True):
    """Hands the commands to the session as the agent does, one frame after
    another, then lets the worker finish: it waits for work again once the
    queue is empty (a detection waits on a thread meanwhile)."""
    work = session._ObjectDetectionInferenceSession__work

    async def frames():
        for command, args, channel in commands:
            await session.execute(command, args, channel)
        if not finish:
            for _ in range(50):
                await asyncio.sleep(0)
            return
        for _ in range(10_000):
            if not session.tasks and not work.is_set():
                return
            await asyncio.sleep(0.001)
        raise AssertionError("the queue did not finish")

    loop.run_until_complete(frames())


def download(channel, url):
    return (DOWNLOAD, {"image_url": url}, channel)


def detect(channel, args=None):
    return (DETECT, args, channel)


def test_a_download_then_a_detection_answer_their_channel_and_drop_the_image(serving, loop, runtime):
    send(loop, serving, download("A", "http://i/1.png"), detect("A", {"whatever": 1}))

    assert serving.agent.timeline == [queued("A"), queued("A"), downloaded("A"), detected("A", "http://i/1.png")]
    assert runtime.calls == [("download", "http://i/1.png", "retry=True"), ("detect", "http://i/1.png"),
                             ("delete", "http://i/1.png")]
    assert serving.images == {} and serving.tasks == []


def test_channels_share_one_queue_in_order_of_arrival(serving, loop, runtime):
    send(loop, serving, download("A", "a.png"), download("B", "b.png"), detect("B"), detect("A"))

    assert serving.agent.timeline == [queued("A"), queued("B"), queued("B"), queued("A"),
                                      downloaded("A"), downloaded("B"), detected("B", "b.png"),
                                      detected("A", "a.png")]
    assert [call[:2] for call in runtime.calls if call[0] in ("download", "detect")] == [
        ("download", "a.png"), ("download", "b.png"), ("detect", "b.png"), ("detect", "a.png")]


def test_a_second_download_replaces_the_first_image_which_is_deleted_at_once(serving, loop, runtime):
    send(loop, serving, download("A", "first.png"), download("A", "second.png"))
    first, second = runtime.images
    assert first.deleted and not second.deleted and serving.images == {"A": second}

    send(loop, serving, detect("A"))

    assert serving.agent.timeline[-1] == detected("A", "second.png")
    assert second.deleted and serving.images == {}


def test_a_command_of_another_name_is_queued_and_dropped(serving, loop, runtime):
    send(loop, serving, ("rotate-image~", {}, "A"), (DOWNLOAD, {"image_url": "x"}, "B"))

    assert serving.agent.timeline == [queued("A"), queued("B"), downloaded("B")]


@pytest.mark.parametrize(
    "setup, command, message",
    [
        (lambda kit: None, detect("A"), "no image was downloaded on this channel: send download-image~ first"),
        (lambda kit: kit.fail.update(detect=RuntimeError("detection failed")), None, "detection failed"),
        (lambda kit: kit.fail.update(download=OSError("unreachable")), download("A", "bad.png"), "unreachable"),
        (lambda kit: setattr(kit, "detections", object()), None, "is not JSON serializable"),
        (lambda kit: None, (DOWNLOAD, {}, "A"), "'image_url'"),
    ],
)
def test_a_failing_command_is_answered_on_its_channel_and_the_queue_goes_on(serving, loop, runtime, session_log,
                                                                          setup, command, message):
    commands = [command] if command else [download("A", "bad.png"), detect("A")]
    setup(runtime)

    send(loop, serving, *commands)
    runtime.fail.clear()
    runtime.detections = None
    send(loop, serving, download("B", "good.png"), detect("B"))

    [error] = [entry for entry in serving.agent.timeline if entry[0] == "error"]
    assert error[0::2] == ("error", "A") and message in error[1]
    assert serving.agent.timeline[-2:] == [downloaded("B"), detected("B", "good.png")]
    assert serving.images == {} and all(image.deleted for image in runtime.images)
    assert any(kind == "dated_error" and message in text for kind, text in session_log)


@pytest.mark.parametrize("raw", [False, True])
def test_raw_code_mode_loads_the_image_before_detecting(serving, loop, runtime, raw_code, raw):
    raw_code(raw)

    send(loop, serving, download("A", "a.png"), detect("A"))

    assert serving.agent.timeline[-1] == detected("A", "a.png", loaded=raw)
    assert ("load", "a.png") in runtime.calls if raw else all(call[0] != "load" for call in runtime.calls)


def test_a_stop_ends_the_worker_and_leaves_queued_commands_unanswered(serving, loop, runtime):
    runtime.hold_downloads = True
    send(loop, serving, download("A", "a.png"), detect("A"), download("B", "b.png"), finish=False)

    loop.run_until_complete(serving.stop("s"))
    runtime.release_downloads()
    settle(loop, lambda: runtime.images and all(image.deleted for image in runtime.images))
    loop.run_until_complete(asyncio.sleep(0.02))

    timeline = serving.agent.timeline
    assert timeline[:3] == [queued("A"), queued("A"), queued("B")]
    # The download in progress is given up on, and its file goes with it;
    # nothing after it is served.
    assert [entry for entry in timeline[3:] if entry[0] in ("status", "response", "error")] == [
        ("status", PREFIX + "ended~", "s")]
    assert len(serving.tasks) == 2
    [image] = runtime.images
    assert image.deleted and serving.images == {}


def test_a_detection_after_the_algorithm_is_gone_is_refused_clearly(serving, loop, runtime):
    send(loop, serving, download("A", "a.png"))
    serving.algorithm = None

    send(loop, serving, detect("A"))

    assert serving.agent.timeline[-1] == ("error", "the algorithm is not loaded", "A")
    assert serving.images == {}



def worker_task(loop):
    [task] = [task for task in asyncio.all_tasks(loop) if "execute_commands" in repr(task.get_coro())]
    return task


@pytest.mark.parametrize("ending", ["stop", "cancel"])
def test_a_download_given_up_ends_the_worker_as_the_stop_or_the_cancellation_says(serving, loop, runtime, ending):
    runtime.hold_downloads = True
    send(loop, serving, download("A", "a.png"), detect("A"), finish=False)
    worker = worker_task(loop)

    if ending == "stop":
        loop.run_until_complete(serving.stop("s"))
    else:
        # As the loop's close does: the worker itself is cancelled.
        worker.cancel()
    loop.run_until_complete(asyncio.wait([worker], timeout=5))

    # A stop's giving up on the download is the stop's own: the worker ends
    # quietly. A cancellation from elsewhere ends it cancelled.
    assert worker.done() and worker.cancelled() == (ending == "cancel")
    assert not [entry for entry in serving.agent.timeline if entry[0] in ("response", "error")]
    assert downloaded("A") not in serving.agent.timeline
    runtime.release_downloads()


LONG_QUEUE = 2000


def serve_a_long_queue(loop, serving, look):
    """Queues LONG_QUEUE downloads, then, until all are answered, calls
    `look()` at each turn another task gets meanwhile; returns its answers."""
    commands = [download(f"c{i % 8}", f"{i}.png") for i in range(LONG_QUEUE)]
    seen = []

    async def frames():
        for command in commands:
            await serving.execute(*command)
        while len(serving.agent.timeline) < 2 * len(commands):
            seen.append(look())
            await asyncio.sleep(0)

    loop.run_until_complete(asyncio.wait_for(frames(), 60))
    return seen


def test_other_tasks_have_their_turns_while_a_long_queue_is_served(serving, loop, runtime):
    seen = serve_a_long_queue(loop, serving, lambda: len(serving.agent.timeline))

    # The queue does not hold the loop from its first command to its last.
    assert any(LONG_QUEUE < count < 2 * LONG_QUEUE for count in seen)
    assert serving.agent.timeline[-1] == downloaded("c7")


def test_between_the_workers_turns_the_queue_holds_just_the_commands_not_yet_taken(serving, loop):
    def look():
        answered = len(serving.agent.timeline) - LONG_QUEUE
        return [entry["args"]["image_url"] for entry in serving.tasks], answered

    seen = serve_a_long_queue(loop, serving, look)

    # The command in progress, if any, has left the queue already.
    for urls, answered in seen:
        assert urls == [f"{i}.png" for i in range(LONG_QUEUE - len(urls), LONG_QUEUE)]
        assert LONG_QUEUE - answered - 1 <= len(urls) <= LONG_QUEUE - answered
    assert any(0 < answered < LONG_QUEUE for _, answered in seen)
    assert serving.tasks == []


@pytest.mark.parametrize("replaced, expected", [
    ("send_status", ["queued~", "queued~", "image-downloaded~"]),
    ("send_response", ["image-detected~"]),
    ("get_prefixed_command", ["queued~", "queued~", "image-downloaded~", "image-detected~"]),
    ("download_image", [{"image_url": "a.png"}]),
    ("detect_image", [None]),
])
def test_the_queue_goes_through_a_method_set_on_the_session(serving, loop, replaced, expected):
    seen = []
    original = getattr(serving, replaced)

    if replaced == "get_prefixed_command":
        def stand_in(command):
            seen.append(command)
            return original(command)
    else:
        async def stand_in(*args):
            seen.append(args[0])
            await original(*args)
    setattr(serving, replaced, stand_in)

    send(loop, serving, download("A", "a.png"), detect("A"))

    assert serving.agent.timeline == [queued("A"), queued("A"), downloaded("A"), detected("A", "a.png")]
    assert seen == expected
