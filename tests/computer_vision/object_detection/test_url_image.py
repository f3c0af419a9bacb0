"""URLImage: fetched into the temporary folder, read for in-process
algorithms, and removed again."""
import asyncio
import os

import cv2
import numpy
import pytest

from fakes.platform import FakePlatform
from zimra.computer_vision.exceptions import ImageReadError
from zimra.computer_vision.object_detection.utils import URLImage

PICTURE = numpy.zeros((6, 9, 3), dtype=numpy.uint8)
PICTURE[1:3, 2:5] = (10, 200, 30)


@pytest.fixture
def images(home):
    with FakePlatform() as platform:
        platform.add_file("cat.png", cv2.imencode(".png", PICTURE)[1].tobytes())
        platform.add_file("notes.txt", b"not an image")
        yield platform


def run(coroutine):
    return asyncio.new_event_loop().run_until_complete(coroutine)


def test_a_downloaded_image_is_a_local_file_until_deleted(images, home):
    url = images.file_url("cat.png")
    image = URLImage(url)
    assert image.path == url

    run(image.download(retry=True))
    run(image.load())

    assert os.path.dirname(image.path) == os.path.join(str(home), ".zimra", "tmp")
    assert numpy.array_equal(image.image, PICTURE)
    image.delete()
    image.delete()
    assert os.listdir(os.path.join(str(home), ".zimra", "tmp")) == []
    assert (image.path, image.image) == (url, None)


def test_a_second_download_leaves_one_file(images, home):
    image = URLImage(images.file_url("cat.png"))

    run(image.download())
    run(image.download())

    assert os.listdir(os.path.join(str(home), ".zimra", "tmp")) == [os.path.basename(image.path)]


@pytest.mark.parametrize("name, downloaded, message", [
    ("notes.txt", True, "is not an image"),
    ("cat.png", False, "is not downloaded"),
])
def test_loading_what_is_not_a_downloaded_image_is_refused(images, name, downloaded, message):
    image = URLImage(images.file_url(name))
    if downloaded:
        run(image.download())

    with pytest.raises(ImageReadError, match=message):
        run(image.load())


def test_an_image_is_decoded_while_the_loop_goes_on(images, monkeypatch):
    from fakes.loop_probe import LoopProbe
    from zimra.computer_vision.object_detection import utils

    loop = asyncio.new_event_loop()
    probe = LoopProbe(loop)
    decode = utils.cv2.imread

    def probed(path, *flags):
        probe.note("decode")
        return decode(path, *flags)

    monkeypatch.setattr(utils.cv2, "imread", probed)
    image = URLImage(images.file_url("cat.png"))
    loop.run_until_complete(image.download())

    loop.run_until_complete(image.load())

    assert probe.names == ["decode"] and probe.held == []
    assert numpy.array_equal(image.image, PICTURE)
    image.delete()
    loop.close()
