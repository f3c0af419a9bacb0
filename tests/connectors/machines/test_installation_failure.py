"""A session whose algorithm installation fails: the real installer asks a
fake platform for an algorithm it doesn't offer, and the platform hears of
the failure once, from the session."""
import pytest

from fakes.platform import FakePlatform
from fakes.training import session_arguments


@pytest.fixture
def real_installer(machines, monkeypatch, world, home, sign_in):
    """The installer of this build in the machines module's place, asking a
    fake platform that offers no algorithm."""
    from zimra.__internal.connectors import config
    from zimra.__internal.controllers.algorithm import setup as algorithm_setup
    from zimra.__internal.utils import http

    with FakePlatform() as platform:
        monkeypatch.setitem(config.__dict__, "API_BASE_URL", platform.url)
        sign_in(http, token=platform.token)
        monkeypatch.setattr(machines, "algorithm_setup", algorithm_setup)
        yield platform


INFERENCE_ARGUMENTS = {"algorithm": {"path_name": "yolo", "version_path_name": "v3"}, "weights": "coco",
                       "device": "cpu"}


@pytest.mark.parametrize("name, args", [
    ("ObjectDetectionTrainingSession", session_arguments()),
    ("OCRTrainingSession", session_arguments()),
    ("ObjectDetectionInferenceSession", INFERENCE_ARGUMENTS),
])
def test_a_failed_installation_reaches_the_platform_once(machines, trainer, world, host, real_installer, name,
                                                         args):
    session = trainer.build(getattr(machines, name), args)

    trainer.loop.run_until_complete(session.start("ch"))

    assert trainer.named("error") == [("error", "algorithm not found", "ch")]
    assert [line for line in host.lines if "algorithm not found" in line[1]] == \
        [("dated_error", "algorithm not found")]
    # Nothing went on past the installation.
    assert not trainer.named("started") and world.algorithms == []
    assert [r.path for r in real_installer.requests_to("POST", "/algorithms/yolo/installation/")] == \
        ["/algorithms/yolo/installation/"]
