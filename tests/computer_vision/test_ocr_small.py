import threading

import numpy as np
import pytesseract
import pytest
from PIL import Image, ImageDraw, ImageFont

from zimra.computer_vision import ocr

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
CONFIG = "-l eng --psm 6"


def render(lines, size=(640, 140), colour="black", background="white", font_size=28):
    image = Image.new("RGB", size, background)
    draw = ImageDraw.Draw(image)
    font = ImageFont.truetype(FONT, font_size)
    for row, line in enumerate(lines):
        draw.text((12, 10 + row * (font_size + 16)), line, fill=colour, font=font)
    return image


@pytest.fixture(scope="module")
def page():
    return render(["Invoice 2041 due 15 March", "Total: 318.40 EUR (paid)"])


@pytest.fixture(scope="module")
def reader():
    return ocr.Small()


def forms(page, tmp_path):
    """The same page in each form a caller may pass."""
    rgb = np.asarray(page)
    framed = np.full((rgb.shape[0] + 40, rgb.shape[1] + 60, 3), 255, dtype=np.uint8)
    framed[20:-20, 30:-30] = rgb
    path = tmp_path / "page.png"
    page.save(path)
    faded = page.convert("RGBA")
    faded.putalpha(200)
    return {
        "rgb array": rgb,
        "grey array": np.asarray(page.convert("L")),
        "strided view": framed[20:-20, 30:-30],
        "bgr view": rgb[:, :, ::-1],
        "rgba array": np.asarray(faded),
        "pil image": page,
        "path": str(path),
    }


FORMS = ["rgb array", "grey array", "strided view", "bgr view", "rgba array", "pil image", "path"]


@pytest.mark.parametrize("form", FORMS)
def test_text_equals_pytesseract_byte_for_byte(reader, page, tmp_path, form):
    image = forms(page, tmp_path)[form]
    expected = pytesseract.image_to_string(image, config=CONFIG)
    assert "Invoice" in expected
    assert reader.read(image) == expected


def test_detections_are_read_from_their_crops(reader):
    page = render(["alpha", "", "gamma delta"], size=(400, 160))
    detections = [
        {"class": "word", "x": 0, "y": 0, "width": 200, "height": 50},
        {"class": "logo", "x": 0, "y": 80, "width": 400, "height": 60},
        {"class": "word", "x": 0, "y": 80, "width": 400, "height": 60},
    ]
    image = np.asarray(page)
    assert reader.read(image, "eng", detections, ["word"]) is detections
    assert detections[0]["text"] == pytesseract.image_to_string(image[0:50, 0:200], config=CONFIG)
    assert detections[2]["text"] == pytesseract.image_to_string(image[80:140, 0:400], config=CONFIG)
    assert "text" not in detections[1]
    assert detections[0]["text"].strip() == "alpha"


@pytest.mark.parametrize("language", ["fra", 123])
def test_a_language_the_engine_lacks_raises_its_message(reader, page, language):
    with pytest.raises(pytesseract.TesseractError) as failed:
        reader.read(np.asarray(page), language)
    assert failed.value.status == 1
    missing = str(language)
    assert f"Failed loading language '{missing}'" in failed.value.message
    assert f"{missing}.traineddata" in failed.value.message
    # The reader still reads after the failure.
    assert reader.read(np.asarray(page)) == pytesseract.image_to_string(page, config=CONFIG)


def test_unreadable_images_are_refused_like_pytesseract(reader, tmp_path):
    with pytest.raises(pytesseract.TesseractError, match="cannot read input file"):
        reader.read(str(tmp_path / "missing.png"))
    with pytest.raises(TypeError):
        pytesseract.image_to_string(object())
    with pytest.raises(TypeError):
        reader.read(object())


def test_one_reader_serves_several_threads_and_lets_python_run(reader, page):
    image = np.asarray(render(["one two three four five six"] * 8, size=(1280, 720)))
    expected = reader.read(image)
    results, ticks, done = [], [0], threading.Event()

    def count():
        while not done.is_set():
            ticks[0] += 1

    def read():
        results.append(reader.read(image))

    counter = threading.Thread(target=count)
    counter.start()
    readers = [threading.Thread(target=read) for _ in range(3)]
    for thread in readers:
        thread.start()
    for thread in readers:
        thread.join()
    done.set()
    counter.join()
    assert results == [expected] * 3
    # The counting thread ran while the engine worked.
    assert ticks[0] > 1000
