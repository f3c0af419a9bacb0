import pytest

from fakes.algorithm_server import AlgorithmServer
from fakes.videos import write_video


@pytest.fixture
def video_path(tmp_path):
    return write_video(tmp_path / "clip.avi")


@pytest.fixture(params=[("polling", "websocket"), ("polling",)], ids=["websocket", "polling"])
def server(request):
    """The fake algorithm server; socket tests run over both transports."""
    with AlgorithmServer(transports=request.param) as fake:
        yield fake


@pytest.fixture
def rest_server():
    with AlgorithmServer() as fake:
        yield fake
