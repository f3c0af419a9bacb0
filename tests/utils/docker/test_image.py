import asyncio
import importlib
import os

import docker
import psutil
import pytest
from fakes.system_programs import FakeProgram, put_first_on_path

image = importlib.import_module("zimra.__internal.utils.docker.image")
exceptions = importlib.import_module("zimra.__internal.utils.docker.exceptions")


@pytest.mark.parametrize("name, is_algorithm, algorithm", [
    ("zimra/alpha:latest", True, "alpha"),
    ("zimra/alpha", True, "alpha"),
    ("zimra/alpha:1.2", True, "alpha"),
    # A substring test: a mirrored algorithm image counts, named after the
    # path part that follows the first "/".
    ("mirror/zimra/alpha:1", True, "zimra"),
    ("other/tool:1", False, "tool"),
    ("zimra", False, IndexError),
    ("", False, IndexError),
])
def test_algorithm_images_are_told_by_their_name(name, is_algorithm, algorithm):
    assert image.is_an_algorithm(name) is is_algorithm
    if isinstance(algorithm, str):
        assert image.get_algorithm_name(name) == algorithm
    else:
        with pytest.raises(algorithm):
            image.get_algorithm_name(name)


def test_installed_algorithms_are_read_from_each_image_first_tag(engine):
    engine.add_image("zimra/alpha:1")
    engine.add_image("zimra/alpha:2")
    engine.add_image("zimra/base:latest")
    # Tags are listed in order, so "other/tool:1" is this image's first.
    engine.add_image("zimra/gamma:1", "other/tool:1")
    engine.add_image()
    engine.add_image("mirror/zimra/delta:1")

    names = sorted(image.get_name(found) for found in image.get_all_installed())
    assert names == ["", "mirror/zimra/delta:1", "other/tool:1", "zimra/alpha:1", "zimra/alpha:2",
                     "zimra/base:latest"]
    assert sorted(image.get_all_algorithms_installed()) == ["alpha", "alpha", "zimra"]


@pytest.mark.parametrize("name, found", [
    ("zimra/alpha", True),
    ("zimra/alpha:v2", True),
    ("zimra/alpha:latest", False),
    ("zimra/alph", False),
    # The engine's name filter takes patterns; a name is only ever itself.
    ("zimra/*", False),
    ("zimra/alpha*", False),
])
def test_exists_answers_for_that_very_name(engine, name, found):
    engine.add_image("zimra/alpha:v2")
    engine.add_image("zimra/alphabet:latest")
    assert image.exists(name) is found
    assert image.exists(image_name=name) is found


def test_get_returns_the_engine_image_or_the_engine_error(engine):
    image_id = engine.add_image("zimra/alpha:latest")
    assert image.get("zimra/alpha").id == image_id
    with pytest.raises(docker.errors.ImageNotFound):
        image.get("zimra/ghost")


@pytest.mark.parametrize("algorithm, installed", [
    ("alpha", [("zimra/alpha:latest",)]),
    # Installed under other tags only, as two images.
    ("alpha", [("zimra/alpha:v1",), ("zimra/alpha:v2",)]),
    ("alpha", [("zimra/alpha:v1", "zimra/alpha:v2")]),
    # "base" is never listed as installed, yet removed like any other.
    ("base", [("zimra/base:latest",)]),
])
def test_remove_algorithm_removes_every_image_of_the_algorithm(engine, console, algorithm, installed):
    for tags in installed:
        engine.add_image(*tags)
    kept = engine.add_image("zimra/alphabet:latest", "zimra/alpha-two:latest")

    assert image.remove_algorithm(algorithm) is None

    assert [found.id for found in engine.client.images.list()] == [kept]
    assert console.info_lines == [f"{algorithm} removed from your system"]


@pytest.mark.parametrize("algorithm", ["alpha", "alph", "*", "alpha*"])
def test_remove_algorithm_of_an_algorithm_not_installed(engine, console, algorithm):
    engine.add_image("zimra/alphabet:latest")
    if algorithm != "alpha":
        engine.add_image("zimra/alpha:latest")
    before = sorted(found.id for found in engine.client.images.list())

    with pytest.raises(exceptions.DockerImageNotFound) as raised:
        image.remove_algorithm(algorithm_name=algorithm)

    assert str(raised.value) == f"{algorithm} is not installed in your system"
    assert sorted(found.id for found in engine.client.images.list()) == before
    assert console.info_lines == []


def test_remove_algorithm_that_the_engine_refuses(engine, console):
    engine.add_image("zimra/alpha:latest")
    engine.client.containers.run("zimra/alpha", detach=True)

    with pytest.raises(exceptions.DockerImageRemovalError) as raised:
        image.remove_algorithm("alpha")

    engine_error = raised.value.__context__
    assert isinstance(engine_error, docker.errors.APIError)
    assert "image is being used by running container" in str(engine_error)
    assert str(raised.value) == f"couldn't remove alpha ({engine_error})"
    assert image.exists("zimra/alpha")
    assert console.info_lines == []


def test_remove_algorithm_without_an_engine(monkeypatch, socket_folder, console):
    monkeypatch.setenv("DOCKER_HOST", f"unix://{socket_folder}/no-engine.sock")
    with pytest.raises(exceptions.DockerImageRemovalError) as raised:
        image.remove_algorithm("alpha")
    assert str(raised.value).startswith("couldn't remove alpha (")
    assert str(raised.value) == f"couldn't remove alpha ({raised.value.__context__})"


def test_load_installs_a_saved_image(engine, tmp_path):
    image_id = engine.add_image("zimra/alpha:v2")
    archive = tmp_path / "alpha image.tar"
    engine.save("zimra/alpha:v2", archive)
    engine.client.images.remove(image_id, force=True)
    assert not image.exists("zimra/alpha")

    assert asyncio.run(image.load(str(archive))) is None

    assert image.get("zimra/alpha:v2").id == image_id
    assert image.get_all_algorithms_installed() == ["alpha"]


@pytest.mark.parametrize("archive_kind, message", [
    ("no image archive", " unexpected EOF"),
    ("cut short", " unexpected EOF"),
    ("missing", " no such file or directory"),
])
def test_load_of_an_archive_the_engine_cannot_read(engine, tmp_path, archive_kind, message):
    archive = tmp_path / "alpha.tar"
    if archive_kind == "no image archive":
        archive.write_bytes(b"this is no image archive\n")
    elif archive_kind == "cut short":
        engine.save(engine.add_image("zimra/alpha:1"), archive)
        engine.clear()
        archive.write_bytes(archive.read_bytes()[:archive.stat().st_size // 2])

    with pytest.raises(exceptions.DockerImageLoadError) as raised:
        asyncio.run(image.load(image_path=str(archive)))

    assert str(raised.value) == message
    assert image.get_all_installed() == []


@pytest.mark.parametrize("status, stderr, message", [
    (0, "warning: the archive is old\n", None),
    (1, "first: second: third\n", " third"),
    (2, "", ""),
    (1, "no colon here\nnor here\n", "no colon herenor here"),
    (1, "error: ends the windows way\r\n", " ends the windows way\r"),
    (137, "", ""),
])
def test_load_turns_the_program_outcome_into_a_result(tmp_path, monkeypatch, status, stderr, message):
    program = FakeProgram(tmp_path / "bin", "docker", status, stdout="Loaded image: zimra/alpha:1\n",
                          stderr=stderr)
    put_first_on_path(monkeypatch, tmp_path / "bin")
    # Handed over as one argument, never through a shell.
    path = str(tmp_path / "my images; echo x" / "alpha.tar")

    if message is None:
        assert asyncio.run(image.load(path)) is None
    else:
        with pytest.raises(exceptions.DockerImageLoadError) as raised:
            asyncio.run(image.load(path))
        assert str(raised.value) == message
    assert program.calls == [["load", "-i", path]]


def test_load_starts_nothing_until_awaited_and_needs_the_program(tmp_path, monkeypatch):
    program = FakeProgram(tmp_path / "bin", "docker")
    put_first_on_path(monkeypatch, tmp_path / "bin")
    image.load("alpha.tar").close()
    assert program.calls == []

    monkeypatch.setenv("PATH", str(tmp_path / "empty"))
    with pytest.raises(FileNotFoundError):
        asyncio.run(image.load("alpha.tar"))


async def _load_child(task):
    """The `docker load` child of this process, once it runs."""
    for _ in range(250):
        for child in psutil.Process().children():
            try:
                if child.cmdline()[1:3] == ["load", "-i"]:
                    return child
            except psutil.NoSuchProcess:
                pass
        assert not task.done(), task
        await asyncio.sleep(0.02)
    raise AssertionError("docker load never started")


def test_cancelling_a_load_kills_the_program(engine, tmp_path):
    # The program waits on the pipe's other end for as long as the test likes.
    archive = tmp_path / "alpha.tar"
    os.mkfifo(archive)

    async def install_and_cancel():
        task = asyncio.create_task(image.load(str(archive)))
        child = await _load_child(task)
        task.cancel()
        with pytest.raises(exceptions.DockerImageLoadCancelled) as raised:
            await task
        # Reaped by the time the cancellation is told, while the loop runs:
        # no zombie, and no transport left for the collector.
        assert not child.is_running()
        return child, raised.value

    child, cancelled = asyncio.run(install_and_cancel())

    assert str(cancelled) == "algorithm installation cancelled"
    assert isinstance(cancelled.__context__, asyncio.CancelledError)
    _, alive = psutil.wait_procs([child], timeout=10)
    assert alive == []


class _NeverStarting:
    """asyncio, except that child programs never finish starting."""

    def __init__(self):
        self.starting = None

    async def create_subprocess_exec(self, *args, **kwargs):
        self.starting.set()
        await asyncio.Event().wait()

    def __getattr__(self, name):
        return getattr(asyncio, name)


def test_cancelling_a_load_while_the_program_starts(monkeypatch):
    loop_module = _NeverStarting()
    monkeypatch.setattr(image, "asyncio", loop_module)

    async def install_and_cancel():
        loop_module.starting = asyncio.Event()
        task = asyncio.create_task(image.load("alpha.tar"))
        await loop_module.starting.wait()
        task.cancel()
        with pytest.raises(exceptions.DockerImageLoadCancelled) as raised:
            await task
        return raised.value

    cancelled = asyncio.run(install_and_cancel())
    assert str(cancelled) == "algorithm installation cancelled"
