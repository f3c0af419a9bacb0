"""The machines controllers with the real machine agent, against the fake
platform's registry routes and its machine WebSocket."""
import asyncio
import gc
import signal
import types

import pytest

from fakes.accounts import log_in
from fakes.machine_socket import MachineSocket
from fakes.platform import FakePlatform, Reply
from fakes.processes import run_python
from zimra.__internal import outcome
from zimra.__internal.connectors import config, constants, exceptions
from zimra.__internal.controllers.machines import operations, setup
from zimra.__internal.utils import system

SPECIFICATIONS = {"name": "bench-pc", "os": "Linux", "private_ip": "10.0.0.2", "public_ip": None,
                  "cpu": {}, "gpus": [], "disk": {}}
STOP = {"namespace": constants.INFERENCE_SESSION, "channel_name": "ch-1",
        "content": {"command": constants.STOP, "args": None}}
NO_SESSION = {"namespace": constants.NOTIFICATION, "channel_name": "ch-1",
              "data": {"type": constants.ERROR, "message": "no session is running currently."}}


@pytest.fixture
def loop(agent_loop):
    return agent_loop


@pytest.fixture
def platform(home, loop, monkeypatch):
    with FakePlatform() as running, MachineSocket(token=running.token) as socket:
        monkeypatch.setitem(config.__dict__, "API_BASE_URL", running.url)
        monkeypatch.setitem(config.__dict__, "WS_API_BASE_URL", f"ws://127.0.0.1:{socket.port}")
        monkeypatch.setattr(system, "get_machine_specifications", lambda: dict(SPECIFICATIONS))
        running.socket = socket
        outcome.reset()
        yield running


def answer_one_frame_then_interrupt(socket):
    """Plays the platform and then the user: once the agent has connected,
    sends it a STOP, waits for its answer and presses Ctrl-C."""

    connection = socket.connections + 1

    async def run():
        await socket.until(lambda: socket.connections == connection)
        await asyncio.to_thread(socket.send, STOP)
        await socket.until(lambda: any(number == connection for number, _ in socket.received))
        raise KeyboardInterrupt

    return asyncio.ensure_future(run())


def connect(platform, project_key=None, uuid=None):
    user = answer_one_frame_then_interrupt(platform.socket)
    try:
        setup.connect(types.SimpleNamespace(project_key=project_key, uuid=uuid))
    finally:
        # A connect refused before the agent ran leaves the user waiting.
        if not user.done():
            user.cancel()
            asyncio.get_event_loop().run_until_complete(asyncio.gather(user, return_exceptions=True))


def test_connect_registers_this_computer_and_serves_the_platform_until_ctrl_c(platform, capsys):
    log_in(platform.token, project_key="proj")
    handlers = [signal.getsignal(number) for number in (signal.SIGTERM, signal.SIGHUP)]
    connect(platform)
    # Ended by Ctrl-C, it gives the stop signals back as it found them.
    assert [signal.getsignal(number) for number in (signal.SIGTERM, signal.SIGHUP)] == handlers
    [(uuid, machine)] = platform.machines.items()
    assert machine["project_key"] == "proj" and machine["specifications"] == SPECIFICATIONS
    assert setup.load_registration() == {"uuid": uuid, "project_key": "proj"}
    # The agent ran under the new id, with the stored token, and answered.
    assert platform.socket.paths == [f"/machines/{uuid}/"] and platform.socket.refused == 0
    assert platform.socket.messages == [NO_SESSION]
    lines = capsys.readouterr().out.splitlines()
    assert lines[-1].endswith("disconnected") and any(line.endswith("connected") for line in lines)
    assert platform.token not in "\n".join(lines)
    # Ctrl-C is how a user ends it: the command ends as a cancelled one.
    assert outcome.status == outcome.CANCELLED


def test_the_task_that_ctrl_c_lands_in_is_not_reported_again(platform, caplog, capsys):
    log_in(platform.token, project_key="proj")
    gc.collect()  # what earlier tests left behind is reported now, not below
    caplog.clear()
    connect(platform)  # the user's Ctrl-C is raised in a task that nobody awaits
    gc.collect()
    assert [r for r in caplog.records if r.name == "asyncio"] == []
    assert "Traceback" not in capsys.readouterr().err
    # Any other failure of a task is still reported.
    asyncio.get_event_loop().run_until_complete(failing_task_left_behind())
    gc.collect()
    assert "never retrieved" in caplog.text and "ValueError" in caplog.text


class Undescribable:
    def __repr__(self):
        raise AttributeError("'Task' object has no attribute '_num_cancels_requested'")


def test_a_report_about_an_object_that_cannot_be_described_still_goes_out_once(default_loop, caplog):
    setup.keep_interrupted_tasks_quiet(default_loop)
    default_loop.call_exception_handler({"message": "Task was destroyed but it is pending!",
                                         "task": Undescribable()})
    [record] = [r for r in caplog.records if r.name == "asyncio"]
    assert record.getMessage().startswith("Task was destroyed but it is pending!\ntask: <Undescribable object at ")
    assert record.getMessage().endswith(", which can't be described: AttributeError: 'Task' object has no "
                                        "attribute '_num_cancels_requested'>")


def test_a_task_whose_making_ctrl_c_cut_short_goes_without_a_report(tmp_path):
    code = (
        "import asyncio, gc\n"
        "from zimra.__internal.connectors import machines\n"
        "from zimra.__internal.controllers.machines import setup\n"
        "loop = asyncio.get_event_loop()\n"
        "setup.keep_interrupted_tasks_quiet(loop)\n"
        "counter = asyncio.tasks._task_name_counter\n"
        "def interrupted():\n"
        "    asyncio.tasks._task_name_counter = counter\n"
        "    raise KeyboardInterrupt\n"
        "async def work():\n"
        "    return 'done'\n"
        "asyncio.tasks._task_name_counter = interrupted\n"
        "coroutine = work()\n"
        "try:\n"
        "    loop.create_task(coroutine)\n"
        "except KeyboardInterrupt:\n"
        "    coroutine.close()\n"
        "gc.collect()\n"
        "print(loop.run_until_complete(loop.create_task(work())))\n"
    )
    done = run_python(code, ZIMRA_HOME=str(tmp_path))
    assert done.stdout == "done\n" and done.stderr == ""


# The agent's way out, begun by a SIGHUP, meets that signal again (a closed
# terminal's shell sends it once more) and a SIGTERM (a service manager's).
REPEATED_STOP = """
import signal
from zimra.__internal import outcome
from zimra.__internal.controllers.machines import setup

setup.take_stop_signals()
try:
    signal.raise_signal(signal.SIGHUP)
except KeyboardInterrupt:
    signal.raise_signal(signal.SIGHUP)
    signal.raise_signal(signal.SIGTERM)
    outcome.cancelled()
    print("way out ended with", outcome.status)
"""


def test_a_stop_signal_repeated_during_the_way_out_does_not_cut_it_short(tmp_path):
    done = run_python(REPEATED_STOP, ZIMRA_HOME=str(tmp_path))
    assert (done.stdout, done.stderr) == ("way out ended with 129\n", "")


# As `nohup zimra connect` starts it.
IGNORED_HANGUP = """
import signal
from zimra.__internal import outcome
from zimra.__internal.controllers.machines import setup

signal.signal(signal.SIGHUP, signal.SIG_IGN)
setup.take_stop_signals()
signal.raise_signal(signal.SIGHUP)
print("serving on", outcome.stop_signal)
"""


def test_a_hangup_ignored_when_the_agent_starts_stays_ignored(tmp_path):
    done = run_python(IGNORED_HANGUP, ZIMRA_HOME=str(tmp_path))
    assert (done.stdout, done.stderr) == ("serving on None\n", "")


async def failing_task_left_behind():
    async def fail():
        raise ValueError("lost")

    asyncio.ensure_future(fail())
    await asyncio.sleep(0.01)


async def ctrl_c_after(seconds):
    await asyncio.sleep(seconds)
    raise KeyboardInterrupt


@pytest.mark.parametrize("status", [401, 403])
def test_a_token_the_platform_refuses_ends_connect_with_one_clear_error(platform, capsys, status):
    log_in(platform.token, project_key="proj")
    if status == 403:
        platform.socket.token = "another-token"
    else:
        platform.socket.refuse_with = status
    # Stands in for a user who gives up, where the refusal would be retried.
    user = asyncio.ensure_future(ctrl_c_after(20))
    try:
        with pytest.raises(exceptions.Unauthorized) as refused:
            try:
                setup.connect(types.SimpleNamespace(project_key=None, uuid=None))
            except KeyboardInterrupt:
                pytest.fail("connect was still trying a refused token after 20 s")
    finally:
        user.cancel()
        asyncio.get_event_loop().run_until_complete(asyncio.gather(user, return_exceptions=True))
    assert str(refused.value) == ("the platform refused the saved token: log in again "
                                  "(zimra logout, then zimra login)")
    assert platform.socket.refused == 1 and platform.socket.connections == 0
    assert "machine connection error" not in capsys.readouterr().out


def test_connect_with_a_project_key_uses_it_over_the_accounts(platform):
    log_in(platform.token, project_key="proj")
    connect(platform, project_key="other")
    [machine] = platform.machines.values()
    assert machine["project_key"] == "other"


def test_connect_with_a_known_uuid_reuses_the_registration(platform):
    log_in(platform.token, project_key="proj")
    connect(platform)
    [uuid] = platform.machines
    connect(platform, uuid=uuid)
    assert list(platform.machines) == [uuid]
    assert platform.socket.paths == [f"/machines/{uuid}/"] * 2
    with pytest.raises(exceptions.NotFound):
        connect(platform, uuid="machine-404")
    assert platform.socket.connections == 2


@pytest.mark.parametrize("logged_in, message", [
    (False, "Please login first"),
    (True, "no project chosen"),
])
def test_connect_needs_an_account_and_a_project(platform, logged_in, message):
    if logged_in:
        log_in(platform.token)
    with pytest.raises(AssertionError if not logged_in else ValueError, match=message):
        connect(platform)
    assert platform.machines == {} and platform.socket.connections == 0


def test_unregister_removes_this_computers_machine_by_default(platform, capsys):
    log_in(platform.token, project_key="proj")
    connect(platform)
    [uuid] = platform.machines
    setup.unregister(types.SimpleNamespace(machine_uuid=None))
    assert platform.machines == {}
    assert setup.load_registration() is None
    assert f"machine {uuid} unregistered" in capsys.readouterr().out


def test_unregister_of_another_machine_keeps_this_computers_registration(platform):
    log_in(platform.token, project_key="proj")
    connect(platform)
    connect(platform, uuid=None)
    first, second = platform.machines
    setup.unregister(types.SimpleNamespace(machine_uuid=first))
    assert list(platform.machines) == [second]
    assert setup.load_registration()["uuid"] == second
    with pytest.raises(exceptions.NotFound):
        setup.unregister(types.SimpleNamespace(machine_uuid=first))


def test_unregister_without_a_machine_to_name_is_a_clear_error(platform):
    log_in(platform.token, project_key="proj")
    with pytest.raises(ValueError, match="Usage: zimra unregister"):
        setup.unregister(types.SimpleNamespace(machine_uuid=None))
    assert platform.requests == []


def test_ls_machine_shows_this_computers_machine(platform, capsys):
    log_in(platform.token, project_key="proj")
    operations.list()
    assert "Usage: zimra connect" in capsys.readouterr().out
    connect(platform)
    capsys.readouterr()
    operations.list()
    [uuid] = platform.machines
    assert f"{uuid}    bench-pc, Linux, 10.0.0.2" in capsys.readouterr().out


@pytest.mark.parametrize("reply, shown", [
    (Reply(200, {"specifications": {"name": "bench-pc"}}), "    {uuid}    bench-pc"),
    (Reply(200, raw=b"<html>busy</html>"), "    {uuid}"),
])
def test_ls_machine_names_this_computers_machine_whatever_record_comes_back(platform, capsys, reply, shown):
    log_in(platform.token, project_key="proj")
    connect(platform)
    [uuid] = platform.machines
    platform.script("GET", f"/projects/proj/machines/{uuid}/", reply)
    capsys.readouterr()
    operations.list()
    assert capsys.readouterr().out.splitlines()[-1] == shown.format(uuid=uuid)


@pytest.mark.parametrize("given, listed", [(None, "proj"), ("other", "other")])
def test_ls_machines_lists_the_projects_machines(platform, capsys, given, listed):
    log_in(platform.token, project_key="proj")
    connect(platform, project_key="proj")
    connect(platform, project_key="other")
    capsys.readouterr()
    operations.list_all(given)
    out = capsys.readouterr().out
    [uuid] = [u for u, m in platform.machines.items() if m["project_key"] == listed]
    assert f"machines of project {listed}" in out
    assert [line.split()[0] for line in out.splitlines()[1:]] == [uuid]


def test_ls_machines_without_any_project_is_a_clear_error(platform):
    log_in(platform.token)
    with pytest.raises(ValueError, match="no project chosen"):
        operations.list_all(None)
