"""`zimra connect` in a child process serving an inference session: the
fake platform (REST and machine WebSocket) starts it, sends an image to
download and detect, and stops it; the algorithm is installed from the
platform and runs as the fake algorithm server in a stand-in container."""
import fcntl
import itertools
import os
import pty
import re
import signal
import subprocess
import sys
import time

import cv2
import numpy
import pytest

from fakes.connect import RUNNER, connected, prepared_machine, waits_on_its_output, wait_for
from fakes.inference_frames import OWN, PREFIX, frame
from fakes.machine_socket import MachineSocket
from fakes.platform import FakePlatform
from zimra.__internal.connectors import constants as c


def statuses(messages, channel):
    return [m["data"]["content"][len(OWN):] for m in messages
            if m.get("channel_name") == channel and m["data"]["type"] == PREFIX + c.STATUS]


def start_frame(channel):
    start = {"args": {"algorithm": {"path_name": "yolo", "version_path_name": "latest"},
                      "weights": "coco", "device": "cpu"}, "key": "s-1", "project_id": "proj"}
    return frame(c.START, channel, start, subfield=c.OBJECT_DETECTION)


def test_zimra_connect_serves_detections_from_start_to_stop(tmp_path):
    home = tmp_path / "home"
    picture = numpy.zeros((4, 4, 3), dtype=numpy.uint8)
    with FakePlatform() as platform, MachineSocket(token=platform.token) as socket:
        platform.add_algorithm("yolo", image=b"algorithm image", weights={"coco": b"weights"})
        image_url = platform.add_file("cat.png", cv2.imencode(".png", picture)[1].tobytes())
        environment = prepared_machine(home, platform, socket)
        environment["ZIMRA_TEST_STANDINS"] = "engine"
        with connected(environment) as machine:
            wait_for(lambda: socket.connections >= 1, "the machine to connect")
            socket.send(start_frame("start-ch"))
            wait_for(lambda: c.READY in statuses(socket.messages, "start-ch"), "READY")
            socket.send(frame(c.DOWNLOAD_IMAGE, "user-1", {"image_url": image_url}))
            wait_for(lambda: c.IMAGE_DOWNLOADED in statuses(socket.messages, "user-1"), "the download")
            socket.send(frame(c.DETECT_IMAGE, "user-1", {}))
            wait_for(lambda: any("response" in m["data"] for m in socket.messages), "the detections")
            socket.send(frame(c.STOP, "stop-ch"))
            wait_for(lambda: c.ENDED in statuses(socket.messages, "stop-ch"), "ENDED")

    messages = socket.messages
    assert statuses(messages, "start-ch") == [
        c.LOADING_ALGORITHM, c.ALGORITHM_LOADED, c.LOADING_WEIGHTS, c.WEIGHTS_LOADED, c.SENDING_ALGORITHM_TO_CPU,
        c.ALGORITHM_SENT_TO_CPU, c.READY]
    assert statuses(messages, "user-1") == [c.QUEUED, c.IMAGE_DOWNLOADED, c.QUEUED]
    [response] = [m["data"]["response"] for m in messages if "response" in m["data"]]
    assert response["type"] == OWN + c.IMAGE_DETECTED
    # The algorithm server read the downloaded file, which is gone since.
    downloaded = response["content"]["image"]
    assert downloaded.startswith(str(home / ".zimra" / "tmp")) and not os.path.exists(downloaded)
    assert response["content"]["detections"] == [{"class": "cat", "confidence": 0.9, "box": [1, 1, 5, 5]}]
    assert statuses(messages, "stop-ch") == [c.ENDED]
    assert [s for s in platform.inference_status.values()] == ["OFF"]
    posted = [r.json()["status"] for r in platform.requests_to("POST", "/projects/proj/inference/sessions/s-1/status/set/")]
    assert posted == ["STARTING", "RUNNING", "STOPPING", "OFF"]
    assert "algorithm container c1 stopped" in machine.output and "Traceback" not in machine.errors, \
        machine.output + machine.errors


def posted_statuses(platform):
    return [r.json()["status"] for r in platform.requests_to("POST", "/projects/proj/inference/sessions/s-1/status/set/")]


def ready_session(socket):
    socket.send(start_frame("start-ch"))
    wait_for(lambda: c.READY in statuses(socket.messages, "start-ch"), "READY")


def assert_stopped_as_a_ctrl_c_stops_it(machine, socket, platform, status):
    """The agent ended with `status` after the way out a Ctrl-C takes: its
    session stopped and answered, the algorithm unloaded and its container
    stopped, the link closed and said so."""
    assert machine.child.returncode == status and "Traceback" not in machine.errors, machine.output + machine.errors
    undated = [re.sub(r"^\[[0-9: -]+\] ", "", line) for line in machine.output.splitlines()]
    assert undated[-4:] == ["[zimra] unloading yolo from ram...", "[zimra] yolo unloaded",
                            "algorithm container c1 stopped", "[zimra] disconnected"], machine.output
    assert statuses(socket.messages, "") == [c.ENDED]
    assert list(platform.inference_status.values()) == ["OFF"]
    assert posted_statuses(platform) == ["STARTING", "RUNNING", "STOPPING", "OFF"]
    # A Ctrl-C takes well under a second; the bound only leaves room for a
    # loaded machine, and catches an agent that hangs.
    assert machine.ended_after < 15


@pytest.mark.parametrize("to_group", [False, True], ids=["to the process", "to its group"])
@pytest.mark.parametrize("stop, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGHUP, 129)],
                         ids=["SIGINT", "SIGTERM", "SIGHUP"])
def test_a_stop_signal_ends_a_running_session_and_the_agent_as_ctrl_c_does(tmp_path, stop, status, to_group):
    with FakePlatform() as platform, MachineSocket(token=platform.token) as socket:
        platform.add_algorithm("yolo", image=b"algorithm image", weights={"coco": b"weights"})
        environment = prepared_machine(tmp_path / "home", platform, socket)
        environment["ZIMRA_TEST_STANDINS"] = "engine"
        with connected(environment, stop=stop, to_group=to_group) as machine:
            wait_for(lambda: socket.connections >= 1, "the machine to connect")
            ready_session(socket)
    assert_stopped_as_a_ctrl_c_stops_it(machine, socket, platform, status)


# Makes the standard output the controlling terminal of the session the
# process leads, as a terminal window's is for the shell in it, then runs
# the command given.
ON_A_TERMINAL = ("import fcntl, os, sys, termios; fcntl.ioctl(1, termios.TIOCSCTTY, 0); "
                 "os.execv(sys.executable, [sys.executable, *sys.argv[1:]])")


def test_a_closed_terminal_ends_a_running_session_and_the_agent_with_status_129(tmp_path):
    # The system hangs the terminal up and sends the agent SIGHUP. Every
    # line of the way out then meets a terminal that fails each write.
    with FakePlatform() as platform, MachineSocket(token=platform.token) as socket:
        platform.add_algorithm("yolo", image=b"algorithm image", weights={"coco": b"weights"})
        environment = prepared_machine(tmp_path / "home", platform, socket)
        environment["ZIMRA_TEST_STANDINS"] = "engine"
        window, terminal = pty.openpty()
        try:
            child = subprocess.Popen([sys.executable, "-c", ON_A_TERMINAL, RUNNER, "connect", "--project-key", "proj"],
                                     env=environment, stdin=subprocess.DEVNULL, stdout=terminal, stderr=terminal,
                                     start_new_session=True)
        finally:
            os.close(terminal)
        try:
            wait_for(lambda: socket.connections >= 1, "the machine to connect")
            ready_session(socket)
            os.close(window)
            window = None
            closed = time.monotonic()
            # The bound only leaves room for a loaded machine.
            child.wait(timeout=15)
            ended_after = time.monotonic() - closed
        finally:
            if window is not None:
                os.close(window)
            child.kill()
            child.wait()
    assert child.returncode == 129
    assert statuses(socket.messages, "") == [c.ENDED]
    assert posted_statuses(platform) == ["STARTING", "RUNNING", "STOPPING", "OFF"]
    assert ended_after < 15


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def resident_mebibytes(pid):
    with open(f"/proc/{pid}/status") as status:
        [kibibytes] = [line.split()[1] for line in status if line.startswith("VmRSS:")]
    return int(kibibytes) / 1024


def run_sessions(socket, numbers):
    for number in numbers:
        socket.send(start_frame(f"start-{number}"))
        wait_for(lambda: c.READY in statuses(socket.messages, f"start-{number}"), f"session {number} READY")
        socket.send(frame(c.STOP, f"stop-{number}"))
        wait_for(lambda: c.ENDED in statuses(socket.messages, f"stop-{number}"), f"session {number} ENDED")


def test_sessions_leave_nothing_for_the_garbage_collector(tmp_path):
    # With the collector off, whatever a session leaves in a reference cycle
    # stays for good: its descriptors and its memory pile up session by session.
    with FakePlatform() as platform, MachineSocket(token=platform.token) as socket:
        platform.add_algorithm("yolo", image=b"algorithm image", weights={"coco": b"weights"})
        environment = prepared_machine(tmp_path / "home", platform, socket)
        environment["ZIMRA_TEST_STANDINS"] = "engine,no-collector"
        with connected(environment) as machine:
            wait_for(lambda: socket.connections >= 1, "the machine to connect")
            pid = machine.child.pid
            # The first sessions load what any session needs once.
            run_sessions(socket, range(10))
            descriptors_before, memory_before = descriptors(pid), resident_mebibytes(pid)
            run_sessions(socket, range(10, 100))
            descriptors_after, memory_after = descriptors(pid), resident_mebibytes(pid)
    # Left in cycles, each session kept five descriptors and over half a
    # mebibyte. What remains allowed is the connections coming and going (a
    # session's algorithm server may still be stopping at either count), and
    # the fake algorithm server's own leftovers.
    assert descriptors_after <= descriptors_before + 20, (descriptors_before, descriptors_after)
    assert memory_after - memory_before < 20, (memory_before, memory_after)
    # However many sessions it served, Ctrl-C ends the agent at once; the
    # bound only leaves room for a loaded machine.
    assert machine.child.returncode == 130 and "Traceback" not in machine.errors, machine.errors
    assert machine.ended_after < 15


# The smallest pipe the system makes: a few sessions' lines fill it, as a
# few hundred fill a default one.
SMALL_PIPE = 4096


def serve_until_the_output_is_full(socket, child):
    """Session after session, until the agent waits on its full output."""
    for number in itertools.count():
        assert number < 200, "the output never filled"
        for sent, channel, status in ((start_frame(f"start-{number}"), f"start-{number}", c.READY),
                                      (frame(c.STOP, f"stop-{number}"), f"stop-{number}", c.ENDED)):
            socket.send(sent)
            wait_for(lambda: status in statuses(socket.messages, channel) or waits_on_its_output(child),
                     f"{status} on {channel}")
            if waits_on_its_output(child):
                return


@pytest.mark.parametrize("read", ["after the Ctrl-C", "only once the agent has ended"])
def test_ctrl_c_ends_an_agent_whose_output_nobody_reads(tmp_path, read):
    with FakePlatform() as platform, MachineSocket(token=platform.token) as socket:
        platform.add_algorithm("yolo", image=b"algorithm image", weights={"coco": b"weights"})
        environment = prepared_machine(tmp_path / "home", platform, socket)
        environment["ZIMRA_TEST_STANDINS"] = "engine"
        with connected(environment, drained=False) as machine:
            fcntl.fcntl(machine.child.stdout.fileno(), fcntl.F_SETPIPE_SZ, SMALL_PIPE)
            wait_for(lambda: socket.connections >= 1, "the machine to connect")
            serve_until_the_output_is_full(socket, machine.child)
            if read == "only once the agent has ended":
                machine.child.send_signal(signal.SIGINT)
                interrupted = time.monotonic()
                # Nobody reads meanwhile; the bound only leaves room for a
                # loaded machine.
                machine.child.wait(timeout=15)
                ended_after = time.monotonic() - interrupted
    assert machine.child.returncode == 130 and "Traceback" not in machine.errors, machine.errors
    if read == "after the Ctrl-C":
        ended_after = machine.ended_after
    assert ended_after < 15
    # The way out still stopped the session.
    assert list(platform.inference_status.values()) == ["OFF"]
    # What the pipe held at the Ctrl-C is all there, from the first line on.
    assert machine.output.startswith("[zimra] this computer is machine machine-1"), machine.output[:200]
    assert len(machine.output) >= SMALL_PIPE - 200, len(machine.output)
