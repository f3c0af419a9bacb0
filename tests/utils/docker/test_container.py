import importlib

import docker
import pytest
from docker.models.containers import Container, ContainerCollection

container = importlib.import_module("zimra.__internal.utils.docker.container")
exceptions = importlib.import_module("zimra.__internal.utils.docker.exceptions")


def _every_container(engine):
    return engine.client.containers.list(all=True)


def test_run_algorithm_starts_the_algorithm_detached_with_the_callers_options(engine, console,
                                                                              tmp_path):
    image_id = engine.add_image("zimra/alpha:latest")
    (tmp_path / "weights.txt").write_text("trained")

    started, cuda_available = container.run_algorithm(
        "alpha", {"5000/tcp": 15000}, None, {str(tmp_path): {"bind": "/data", "mode": "ro"}})

    assert cuda_available is True
    started.reload()
    assert started.status == "running"
    assert started.image.id == image_id
    host = started.attrs["HostConfig"]
    assert host["IpcMode"] == "host"
    assert host["PortBindings"] == {"5000/tcp": [{"HostIp": "", "HostPort": "15000"}]}
    assert started.exec_run(["cat", "/data/weights.txt"]).output == b"trained"
    assert console.info_lines == []


@pytest.mark.parametrize("runtime, cuda_available", [
    (None, True),
    ("runc", True),
    # Unknown to the engine: refused before any container exists.
    ("nvidia", False),
    # Known, but it cannot start anything: the container is created first.
    ("broken", False),
])
def test_run_algorithm_starts_once_more_without_a_runtime_that_fails(engine, console, runtime,
                                                                     cuda_available):
    engine.add_image("zimra/alpha:latest")

    started, cuda = container.run_algorithm(algorithm_name="alpha", ports=None, runtime=runtime,
                                            volumes=None)

    assert cuda is cuda_available
    started.reload()
    assert started.status == "running"
    if not cuda_available:
        assert started.attrs["HostConfig"]["Runtime"] == "runc"
    # The failed first start leaves nothing behind.
    assert [found.id for found in _every_container(engine)] == [started.id]
    assert console.info_lines == []


@pytest.mark.parametrize("installed, expected", [
    (["zimra/alpha:v2"], "zimra/alpha:v2"),
    (["zimra/alpha:v2", "zimra/alpha:latest"], "zimra/alpha:latest"),
])
def test_run_algorithm_runs_the_image_the_engine_holds(engine, installed, expected):
    ids = {tag: engine.add_image(tag) for tag in installed}
    started, _ = container.run_algorithm("alpha", None, None, None)
    assert started.image.id == ids[expected]


def test_run_algorithm_without_its_image(engine):
    engine.add_image("zimra/alphabet:latest")
    with pytest.raises(exceptions.DockerImageNotFound) as raised:
        container.run_algorithm("alpha", None, "runc", None)
    assert str(raised.value) == "docker image zimra/alpha not found"
    assert _every_container(engine) == []


def test_run_algorithm_when_both_starts_fail(engine):
    engine.add_image("zimra/alpha:latest", command=["/no/such/program"])

    with pytest.raises(docker.errors.APIError) as raised:
        container.run_algorithm("alpha", None, "broken", None)

    # The second start's failure, not the runtime's.
    assert "/no/such/program" in str(raised.value)
    assert "/bin/false" not in str(raised.value)
    assert _every_container(engine) == []


@pytest.mark.parametrize("cls, step", [(ContainerCollection, "create"), (Container, "start")])
def test_ctrl_c_during_the_first_start_is_not_retried(engine, monkeypatch, cls, step):
    engine.add_image("zimra/alpha:latest")
    calls = []

    def interrupted(self, *args, **kwargs):
        calls.append(step)
        raise KeyboardInterrupt

    monkeypatch.setattr(cls, step, interrupted)
    with pytest.raises(KeyboardInterrupt):
        container.run_algorithm("alpha", None, "runc", None)
    assert calls == [step]
    # Interrupted after its creation, the container is not left behind.
    assert _every_container(engine) == []


def test_run_algorithm_attached_hands_back_the_output(engine):
    engine.add_image("zimra/alpha:latest", command=["echo", "trained"])
    assert container.run_algorithm("alpha", None, None, None, False) == (b"trained\n", True)


def test_running_algorithms_are_listed_by_their_image_first_tag(engine):
    run = engine.client.containers.run
    expected = []
    for tags, name in [(("zimra/alpha:latest",), "alpha"), (("zimra/base:latest",), "base"),
                       (("other/tool:1", "zimra/x:1"), None), ((), None)]:
        started = run(engine.add_image(*tags), detach=True)
        if name:
            expected.append({"id": started.short_id, "name": name})
    expected.append({"id": run("zimra/alpha", detach=True).short_id, "name": "alpha"})
    engine.client.containers.create("zimra/alpha")  # not running

    running = container.get_all_algorithms_running()

    assert sorted(running, key=lambda found: found["id"]) == sorted(expected, key=lambda found: found["id"])
    assert all(list(found) == ["id", "name"] for found in running)
    assert len(container.get_all()) == 5


@pytest.mark.parametrize("reference", ["id", "short_id", "name"])
def test_kill_algorithm_stops_and_removes_it(engine, console, reference):
    engine.add_image("zimra/alpha:latest")
    started = engine.client.containers.run("zimra/alpha", detach=True)
    given = getattr(started, reference)

    assert container.kill_algorithm(given) is None

    assert console.info_lines == [f"killing alpha with ID {given}..."]
    assert _every_container(engine) == []


@pytest.mark.parametrize("what", ["nothing", "another image", "an untagged image"])
def test_kill_algorithm_of_no_algorithm_container(engine, console, what):
    image_id = engine.add_image(*([] if what == "an untagged image" else ["other/tool:1"]))
    engine.add_image("zimra/alpha:latest")
    started = engine.client.containers.run(image_id, detach=True)
    given = "nope" if what == "nothing" else started.short_id
    raised_class = (exceptions.DockerContainerNotFound if what == "nothing"
                    else exceptions.DockerImageNotFound)

    with pytest.raises(raised_class) as raised:
        container.kill_algorithm(algorithm_id=given)

    assert str(raised.value) == f"no algorithm with ID {given} was found"
    started.reload()
    assert started.status == "running"
    assert console.info_lines == []


def test_kill_algorithm_of_a_container_gone_meanwhile(engine, console, monkeypatch):
    engine.add_image("zimra/alpha:latest")
    started = engine.client.containers.run("zimra/alpha", detach=True)
    looked_up = container.get

    def vanishing(image_id_or_name):
        found = looked_up(image_id_or_name)
        engine.client.containers.get(image_id_or_name).remove(force=True)
        return found

    monkeypatch.setattr(container, "get", vanishing)
    with pytest.raises(exceptions.DockerContainerNotFound) as raised:
        container.kill_algorithm(started.short_id)

    assert str(raised.value) == f"no algorithm with ID {started.short_id} was found"
    assert isinstance(raised.value.__context__, docker.errors.NotFound)
    assert console.info_lines == [f"killing alpha with ID {started.short_id}..."]


def test_kill_all_algorithms_leaves_other_containers_running(engine, console):
    assert container.kill_all_algorithms() is None
    assert console.info_lines == []

    for tag in ("zimra/alpha:latest", "zimra/base:latest", "other/tool:1"):
        engine.add_image(tag)
    algorithms = [engine.client.containers.run(tag, detach=True) for tag in ("zimra/alpha", "zimra/base")]
    other = engine.client.containers.run("other/tool:1", detach=True)

    assert container.kill_all_algorithms() is None

    assert [found.id for found in _every_container(engine)] == [other.id]
    assert sorted(console.info_lines) == sorted(
        f"killing {name} with ID {started.short_id}..."
        for name, started in zip(("alpha", "base"), algorithms))


def test_kill_all_algorithms_stops_at_the_first_failure(engine, console, monkeypatch):
    engine.add_image("zimra/alpha:latest")
    for _ in range(3):
        engine.client.containers.run("zimra/alpha", detach=True)
    order = [found["id"] for found in container.get_all_algorithms_running()]
    kill_one = container.kill_algorithm

    def failing_second(algorithm_id):
        if algorithm_id == order[1]:
            raise exceptions.DockerContainerNotFound(f"no algorithm with ID {algorithm_id} was found")
        kill_one(algorithm_id)

    monkeypatch.setattr(container, "kill_algorithm", failing_second)
    with pytest.raises(exceptions.DockerContainerNotFound):
        container.kill_all_algorithms()

    assert sorted(found.short_id for found in engine.client.containers.list()) == sorted(order[1:])
    assert console.info_lines == [f"killing alpha with ID {order[0]}..."]
