import docker
import pytest

from zimra.__internal.utils.docker import client, exceptions


@pytest.mark.parametrize("host, reason", [
    ("unix://{tmp}/no-engine.sock", "No such file or directory"),
    ("unix://{tmp}/not-a-socket", "Connection refused"),
    ("tcp://127.0.0.1:{port}", "Connection refused"),
])
@pytest.mark.parametrize("low_level", [False, True])
def test_an_engine_that_cannot_be_reached_is_named_with_the_systems_reason(monkeypatch, socket_folder,
                                                                         closed_port, host, reason, low_level):
    (socket_folder / "not-a-socket").write_text("")
    host = host.format(tmp=socket_folder, port=closed_port)
    monkeypatch.setenv("DOCKER_HOST", host)
    with pytest.raises(exceptions.DockerEngineUnreachable) as raised:
        client.get(low_level)
    assert str(raised.value) == f"the container engine is not reachable at {host} ({reason})"
    # The client library's own account stays attached for a closer look.
    assert isinstance(raised.value.__cause__, docker.errors.DockerException)
