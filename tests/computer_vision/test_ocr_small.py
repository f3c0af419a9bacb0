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


LINES = ["Invoice 2041 due 15 March", "Total: 318.40 EUR (paid)", "river stone maple orbit",
         "copper meadow violet 77"]


def read_on_threads(readers, images, languages=("eng",)):
    """The texts of `images` read on one thread per reader, all started
    together, thread i reading every len(readers)-th image from the i-th in
    languages[i % len(languages)]."""
    texts = [None] * len(images)
    start = threading.Barrier(len(readers))

    def work(index):
        start.wait()
        for at in range(index, len(images), len(readers)):
            texts[at] = readers[index].read(images[at], languages[index % len(languages)])

    threads = [threading.Thread(target=work, args=(index,)) for index in range(len(readers))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return texts


@pytest.mark.parametrize("sharing", ["one shared reader", "a reader per thread"])
def test_threads_read_the_texts_of_sequential_reads(sharing):
    lines = [np.asarray(render([line], size=(520, 52))) for line in LINES]
    expected = [pytesseract.image_to_string(line, config=CONFIG) for line in lines]
    images = lines * 6
    sequential = ocr.Small()
    assert [sequential.read(image) for image in images] == expected * 6
    shared = ocr.Small()
    readers = [shared] * 8 if sharing == "one shared reader" else [ocr.Small() for _ in range(8)]
    assert read_on_threads(readers, images) == expected * 6


def test_threads_sharing_a_new_reader_start_their_engines_together(page):
    """Each thread's first read needs an engine of its own: once the
    language has loaded in the process, the engines load side by side, not
    one after another, and read what one engine reads."""
    image = np.asarray(page)
    expected = ocr.Small().read(image)
    # A thread may reach its load only after another's has ended on a busy
    # machine: a few new readers give the loads their chance to meet.
    for _ in range(5):
        reader = ocr.Small()
        engines = reader._Small__engines
        if engines.bound < 2:
            pytest.skip("one processor: one engine per reader")
        assert read_on_threads([reader] * 8, [image] * 8) == [expected] * 8
        if engines.most_loading >= 2:
            break
    assert 2 <= engines.most_loading <= engines.bound


# Reads in a fresh interpreter whose only other threads would be OpenMP's:
# the thread count and the caller's OpenMP setting after the reads, and the
# settings another thread saw meanwhile.
OPENMP_CHILD = """
import ctypes, json, os, threading, time
import numpy as np
from PIL import Image, ImageDraw, ImageFont
from zimra.computer_vision import ocr
from zimra.__internal.utils import log

log.enabled = False
page = Image.new("RGB", (1280, 400), "white")
draw = ImageDraw.Draw(page)
for row in range(6):
    draw.text((12, 10 + row * 60), "one two three four five six seven", fill="black",
              font=ImageFont.truetype({font!r}, 36))
gomp = ctypes.CDLL("libgomp.so.1")
reader = ocr.Small()


def state():
    return [len(os.listdir("/proc/self/task")), gomp.omp_get_max_active_levels()]


before = state()
seen, done = set(), threading.Event()


def watch():
    while not done.is_set():
        seen.add(gomp.omp_get_max_active_levels())


watcher = threading.Thread(target=watch)
watcher.start()
texts = [reader.read(np.asarray(page)) for _ in range(3)]
done.set()
watcher.join()
# A thread that join() has returned for may be listed a moment longer, while
# the kernel takes it down; a thread that stays is still counted.
settle_by = time.monotonic() + 10
while state()[0] > before[0] and time.monotonic() < settle_by:
    time.sleep(0.01)
print(json.dumps({{"before": before, "after": state(), "seen": sorted(seen), "text": texts[0]}}))
"""


@pytest.mark.not_under_sanitizer(
    "thread", reason="ThreadSanitizer's runtime starts a thread of its own along with the process's first "
                     "other thread, which the count would take for one the reads left")
def test_reads_start_no_openmp_threads_and_leave_openmp_settings_alone():
    import json

    from fakes.processes import run_python

    done = run_python(OPENMP_CHILD.format(font=FONT), OPENBLAS_NUM_THREADS="1",
                      OMP_THREAD_LIMIT=None, OMP_NUM_THREADS=None, OMP_MAX_ACTIVE_LEVELS=None)
    outcome = json.loads(done.stdout.splitlines()[-1])
    assert "one two three" in outcome["text"]
    assert outcome["after"] == outcome["before"]
    assert outcome["before"][0] == 1
    assert outcome["seen"] == [outcome["before"][1]]


# A reader shared by more threads than its bound of engines, two processors
# here, with two languages and a language that fails to load: the texts, the
# most engines seen alive and the engines left once every thread has ended.
POOL_CHILD = """
import json, os, threading
import numpy as np
import pytesseract
from PIL import Image, ImageDraw, ImageFont
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
from zimra.computer_vision import ocr
from zimra.__internal.utils import log

log.enabled = False
lines = []
for text in {lines!r}:
    line = Image.new("RGB", (520, 52), "white")
    ImageDraw.Draw(line).text((12, 10), text, fill="black", font=ImageFont.truetype({font!r}, 28))
    lines.append(np.asarray(line))
languages = ["eng", "eng+"]
expected = {{(language, at): ocr.Small().read(line, language)
            for language in languages for at, line in enumerate(lines)}}
reader = ocr.Small()
engines = reader._Small__engines
outcomes, sizes = [], []


def work(index, start):
    start.wait()
    language = languages[index % 2]
    at = index % len(lines)
    try:
        reader.read(lines[at], "fra")
    except pytesseract.TesseractError:
        outcomes.append("refused")
    outcomes.append(reader.read(lines[at], language) == expected[language, at])
    sizes.append(engines.size)


for wave in range(3):
    start = threading.Barrier(8)
    threads = [threading.Thread(target=work, args=(wave * 8 + index, start))
               for index in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
print(json.dumps({{"bound": engines.bound, "largest": max(sizes), "left": engines.size,
                  "outcomes": outcomes, "processors": len(os.sched_getaffinity(0))}}))
"""


def test_a_shared_reader_keeps_at_most_one_engine_per_processor():
    import json

    from fakes.processes import run_python

    done = run_python(POOL_CHILD.format(font=FONT, lines=LINES))
    outcome = json.loads(done.stdout.splitlines()[-1])
    assert outcome["bound"] == outcome["processors"] <= 2
    assert outcome["outcomes"].count(True) == 24
    assert outcome["outcomes"].count("refused") == 24
    assert 1 <= outcome["largest"] <= outcome["bound"]
    assert 1 <= outcome["left"] <= outcome["bound"]


# Every argument the engine or its image library could refuse, each read in a
# child interpreter: a crash fails its own case instead of the whole run.
# Each case names the image and the language, and what the read must give:
# the text pytesseract gives for the same image, or an error.
TEXT = "Invoice 2041"
READER_INPUTS = {
    # Languages.
    "empty language": ("page", '""', (ValueError, "language is empty")),
    "only a language left out": ("page", '"~eng"', (ValueError, "only leaves languages out")),
    "NUL in the language": ("page", '"e\\x00ng"', (ValueError, "NUL character")),
    "unencodable language": ("page", '"\\ud800"', (ValueError, "surrogates not allowed")),
    "None as language": ("page", "None", ("TesseractError", "Failed loading language 'None'")),
    "a trailing plus": ("page", '"eng+"', "text"),
    # Images.
    "None as image": ("None", '"eng"', (TypeError, "Unsupported image object")),
    "NUL in the path": ('"page\\x00.png"', '"eng"', (ValueError, "NUL character")),
    "2^31 bytes of grey": ("np.zeros((40000, 60000), np.uint8)", '"eng"',
                           ("TesseractError", "Image too large: (60000, 40000)")),
    "wider than the engine's coordinates": ("np.full((10, 40000), 255, np.uint8)", '"eng"',
                                            ("TesseractError", "Image too large: (40000, 10)")),
    "broadcast view too wide": ("np.broadcast_to(np.uint8(255), (10, 40000))", '"eng"',
                                ("TesseractError", "Image too large: (40000, 10)")),
    "2^31 bytes of colour in small sides": (
        "np.lib.stride_tricks.as_strided(np.zeros(200000, np.uint8), (20000, 30000, 3), (1, 3, 1))",
        '"eng"', ("TesseractError", "less than 2^31")),
    "too wide as a file": ("wide_file", '"eng"', ("TesseractError", "Image too large: (40000, 10)")),
    "rows 2^31 bytes apart": (
        "np.lib.stride_tricks.as_strided(np.full(2**31 + 64, 255, np.uint8), (2, 64), (2**31, 1))",
        '"eng"', "text"),
    "no rows": ("np.zeros((0, 5), np.uint8)", '"eng"', (ValueError, "cannot write empty image")),
    "one channel in a third axis": ("np.zeros((5, 5, 1), np.uint8)", '"eng"',
                                    (TypeError, "Cannot handle this data type")),
    "floating point pixels": ("np.asarray(page, np.float64)[:, :, 0]", '"eng"',
                              (OSError, "cannot write mode F")),
    "16-bit grey": ("np.asarray(page.convert('L'), np.uint16) * 257", '"eng"', "text"),
    "bottom-up rows": ("np.asarray(page)[::-1]", '"eng"', "text"),
    "every other column": ("np.asarray(page)[:, ::2]", '"eng"', "text"),
    "grey and alpha": ("np.asarray(page.convert('LA'))", '"eng"', "text"),
}
# The cases whose image takes gigabytes of the child's memory.
HEAVY_READER_INPUTS = ["2^31 bytes of grey", "2^31 bytes of colour in small sides",
                       "rows 2^31 bytes apart"]

READER_CHILD = """
import json, sys
import numpy as np
import pytesseract
from PIL import Image, ImageDraw, ImageFont
from zimra.computer_vision import ocr

page = Image.new("RGB", (300, 50), "white")
ImageDraw.Draw(page).text((10, 8), {text!r}, fill="black",
                          font=ImageFont.truetype({font!r}, 26))
wide_file = {wide!r}
Image.new("L", (40000, 10), 255).save(wide_file)
image, language = {image}, {language}
try:
    text = ocr.Small().read(image, language)
except BaseException as error:
    print(json.dumps({{"raised": [c.__name__ for c in type(error).__mro__],
                      "message": str(getattr(error, "message", error))}}))
else:
    print(json.dumps({{"text": text, "expected": pytesseract.image_to_string(
        image, config="-l " + language + " --psm 6")}}))
"""


@pytest.fixture(scope="module")
def reader_outcomes(tmp_path_factory):
    """Reads every case, a few child interpreters at a time."""
    from concurrent.futures import ThreadPoolExecutor

    from fakes.memory import heavy_memory
    from fakes.processes import run_python

    folder = tmp_path_factory.mktemp("inputs")

    def outcome(name):
        image, language, _ = READER_INPUTS[name]
        code = READER_CHILD.format(text=TEXT, font=FONT, wide=str(folder / f"{len(name)}.png"),
                                   image=image, language=language)
        return run_python(code, check=False)

    def heavy_outcome(name):
        with heavy_memory():
            return outcome(name)

    # The cases of gigabytes take their turns with every other such step on
    # the machine, one at a time; the rest go a few at once.
    light = [name for name in READER_INPUTS if name not in HEAVY_READER_INPUTS]
    with ThreadPoolExecutor(max_workers=3) as pool:
        outcomes = dict(zip(light, pool.map(outcome, light)))
        outcomes.update(zip(HEAVY_READER_INPUTS, map(heavy_outcome, HEAVY_READER_INPUTS)))
    return outcomes


@pytest.mark.parametrize("case", READER_INPUTS)
def test_every_reader_input_gives_text_or_a_python_error(reader_outcomes, case):
    import json

    done = reader_outcomes[case]
    assert done.returncode == 0, f"the reader crashed ({done.returncode}):\n{done.stderr[-2000:]}"
    outcome = json.loads(done.stdout.splitlines()[-1])
    expected = READER_INPUTS[case][2]
    if expected == "text":
        assert "raised" not in outcome, outcome
        assert outcome["text"] == outcome["expected"]
    else:
        error, message = expected
        name = error if isinstance(error, str) else error.__name__
        assert name in outcome.get("raised", ()), outcome
        assert message in outcome["message"]
