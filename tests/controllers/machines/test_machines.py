import types

import pytest

from fakes import machines_connector
from fakes.accounts import log_in
from fakes.platform import FakePlatform
from zimra.__internal.connectors import config, exceptions
from zimra.__internal.controllers.machines import operations, setup
from zimra.__internal.utils import system

SPECIFICATIONS = {"name": "bench-pc", "os": "Linux", "private_ip": "10.0.0.2", "public_ip": None,
                  "cpu": {}, "gpus": [], "disk": {}}


@pytest.fixture
def platform(home, monkeypatch):
    with FakePlatform() as running:
        monkeypatch.setitem(config.__dict__, "API_BASE_URL", running.url)
        monkeypatch.setattr(system, "get_machine_specifications", lambda: dict(SPECIFICATIONS))
        running.agent = machines_connector.install(monkeypatch)
        yield running


def connect(project_key=None, uuid=None):
    setup.connect(types.SimpleNamespace(project_key=project_key, uuid=uuid))


def test_connect_registers_this_computer_and_runs_the_agent_under_the_new_id(platform):
    log_in(platform.token, project_key="proj")
    connect()
    [(uuid, machine)] = platform.machines.items()
    assert machine["project_key"] == "proj" and machine["specifications"] == SPECIFICATIONS
    [client] = platform.agent.clients
    assert client.machine_uuid == uuid and client.calls == ["connect", "listen"]
    assert setup.load_registration() == {"uuid": uuid, "project_key": "proj"}


def test_connect_with_a_project_key_uses_it_over_the_accounts(platform):
    log_in(platform.token, project_key="proj")
    connect(project_key="other")
    [machine] = platform.machines.values()
    assert machine["project_key"] == "other"


def test_connect_with_a_known_uuid_reuses_the_registration(platform):
    log_in(platform.token, project_key="proj")
    connect()
    [uuid] = platform.machines
    connect(uuid=uuid)
    assert list(platform.machines) == [uuid]
    assert [client.machine_uuid for client in platform.agent.clients] == [uuid, uuid]
    with pytest.raises(exceptions.NotFound):
        connect(uuid="machine-404")
    assert len(platform.agent.clients) == 2


@pytest.mark.parametrize("logged_in, message", [
    (False, "Please login first"),
    (True, "no project chosen"),
])
def test_connect_needs_an_account_and_a_project(platform, logged_in, message):
    if logged_in:
        log_in(platform.token)
    with pytest.raises(AssertionError if not logged_in else ValueError, match=message):
        connect()
    assert platform.machines == {} and platform.agent.clients == []


def test_unregister_removes_this_computers_machine_by_default(platform, capsys):
    log_in(platform.token, project_key="proj")
    connect()
    [uuid] = platform.machines
    setup.unregister(types.SimpleNamespace(machine_uuid=None))
    assert platform.machines == {}
    assert setup.load_registration() is None
    assert f"machine {uuid} unregistered" in capsys.readouterr().out


def test_unregister_of_another_machine_keeps_this_computers_registration(platform):
    log_in(platform.token, project_key="proj")
    connect()
    connect(uuid=None)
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
    connect()
    capsys.readouterr()
    operations.list()
    [uuid] = platform.machines
    assert f"{uuid}    bench-pc, Linux, 10.0.0.2" in capsys.readouterr().out


@pytest.mark.parametrize("given, listed", [(None, "proj"), ("other", "other")])
def test_ls_machines_lists_the_projects_machines(platform, capsys, given, listed):
    log_in(platform.token, project_key="proj")
    connect(project_key="proj")
    connect(project_key="other")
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
