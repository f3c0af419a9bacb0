import sys

import numpy as np
import pytest
import torch

from computer_vision.ocr_reference import box
from zimra.computer_vision import ocr
from zimra.computer_vision.exceptions import GPUNotFound, MPSNotFound, OCRNotFound


@pytest.fixture(params=["Small", "Medium", "Large"])
def reader(request, monkeypatch, fake_keras_ocr, fake_transformers):
    """Each reader with its recognition replaced by one that names the
    image it was given, and `crop` replaced by one that names the region."""
    fake_keras_ocr()
    name = request.param
    cls = getattr(ocr, name)
    reads = []

    def read_one(self, image, **options):
        reads.append((image, options))
        return f"text of {image}"

    monkeypatch.setattr(cls, f"_{name}__read", read_one)
    monkeypatch.setattr(ocr, "crop", lambda image, detection: f"{image}[{detection['id']}]")
    instance = cls()
    instance.reads = reads
    return instance


def read(reader, image, detections=None, classes=None):
    return reader.read(image, detections=detections, classes=classes)


CONTRACT_CASES = [
    # (detections, classes, texts afterwards, error)
    ([], None, [], None),
    ([{"id": 1, "class": "a"}, {"id": 2}, {"id": 3, "class": "b"}], None,
     ["text of page[1]", "text of page[2]", "text of page[3]"], None),
    ([{"id": 1, "class": "a"}, {"id": 2, "class": "b"}], [], [None, None], None),
    ([{"id": 1, "class": "a", "text": "old"}, {"id": 2, "class": "b"}], ("b",),
     ["old", "text of page[2]"], None),
    ([{"id": 1, "class": "a"}, {"id": 2}, {"id": 3, "class": "a"}], {"a"},
     ["text of page[1]", None, None], KeyError),
]


@pytest.mark.parametrize("detections, classes, texts, error", CONTRACT_CASES)
@pytest.mark.parametrize("container", [list, tuple])
def test_reading_contract(reader, detections, classes, texts, error, container):
    detections = container(detections)
    if error:
        with pytest.raises(error):
            read(reader, "page", detections, classes)
    else:
        assert read(reader, "page", detections, classes) is detections
    assert [d.get("text") for d in detections] == texts


def test_without_detections_the_whole_image_is_read(reader):
    assert reader.read("page") == "text of page"
    assert reader.reads == [("page", {"language": "eng"} if isinstance(reader, ocr.Small) else {})]


def test_second_positional_argument_is_language_for_small_and_detections_for_the_others(reader):
    detections = [{"id": 1}]
    if isinstance(reader, ocr.Small):
        assert reader.read("page", "fra", detections) is detections
        assert reader.reads == [("page[1]", {"language": "fra"})]
    else:
        assert reader.read("page", detections) is detections
        assert reader.reads == [("page[1]", {})]
    assert detections[0]["text"] == "text of page[1]"


def test_small_reader_languages(capsys):
    reader = ocr.Small()
    languages = reader.languages
    assert len(languages) == 126
    assert list(languages) == sorted(languages)
    assert [languages[k] for k in ("eng", "deu", "chi_sim", "cat", "ell", "osd")] == [
        "English", "German", "Chinese - Simplified", "Catalan; Valencian",
        "Greek, Modern (1453-)", "Orientation and script detection module",
    ]
    assert ocr.Small().languages is not languages
    out = capsys.readouterr().out
    assert out.index("loading the small OCR model...") < out.index(
        "small OCR model loaded successfully"
    )


# Medium reader ------------------------------------------------------------

WORDS = ["w0", "w1", "w2", "w3"]


@pytest.mark.parametrize(
    "boxes, text",
    [
        ([], ""),
        ([box(2, 0, 3, 10)], "w2"),
        # two lines of two words, given bottom line first and right to left
        ([box(3, 50, 4, 60), box(2, 50, 3, 60), box(1, 0, 2, 10), box(0, 0, 1, 10)],
         "w0 w1 w2 w3"),
    ],
    ids=["no-box", "one-box", "two-lines"],
)
def test_medium_reads_words_in_reading_order(fake_keras_ocr, boxes, text, capsys):
    keras = fake_keras_ocr(np.array(boxes, dtype=np.float32).reshape(-1, 4, 2), WORDS)
    reader = ocr.Medium()
    out = capsys.readouterr().out
    assert "loading the medium OCR model..." in out
    assert "medium OCR model loaded successfully" in out
    assert reader.read("image") == text
    names = [call[0] for call in keras.calls]
    assert names[:3] == ["Detector", "Recognizer", "detect"]
    assert keras.calls[2][1] == ["image"]
    assert names.count("recognize_from_boxes") == (1 if boxes else 0)


def test_medium_looks_up_segment_lines_at_each_call(fake_keras_ocr, monkeypatch):
    fake_keras_ocr(np.array([box(1, 0, 2, 10), box(0, 0, 1, 10)], dtype=float), WORDS)
    reader = ocr.Medium()
    monkeypatch.setattr(ocr, "segment_lines", lambda group: group)
    assert reader.read("image") == "w1 w0"


def test_medium_reads_each_crop_again(fake_keras_ocr, monkeypatch):
    keras = fake_keras_ocr(np.array([box(1, 0, 2, 10)], dtype=float), WORDS)
    monkeypatch.setattr(ocr, "crop", lambda image, detection: detection["id"])
    detections = [{"id": "a"}, {"id": "b"}]
    assert ocr.Medium().read("image", detections) is detections
    assert [d["text"] for d in detections] == ["w1", "w1"]
    assert [c[1] for c in keras.calls if c[0] == "detect"] == [["a"], ["b"]]


def test_medium_without_keras_ocr_fails_before_any_message(monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "keras_ocr", None)
    with pytest.raises(ImportError):
        ocr.Medium()
    assert capsys.readouterr().out == ""


# Large reader -------------------------------------------------------------

@pytest.mark.parametrize(
    "args, identifier",
    [
        ((), "microsoft/trocr-small-printed"),
        (("handwritten", "best"), "microsoft/trocr-large-handwritten"),
        (("str", "medium"), "microsoft/trocr-base-str"),
        ({"accuracy": "medium", "model_type": "printed"}, "microsoft/trocr-base-printed"),
    ],
)
def test_large_loads_the_model_named_by_type_and_accuracy(fake_transformers, args, identifier):
    reader = ocr.Large(**args) if isinstance(args, dict) else ocr.Large(*args)
    assert fake_transformers.calls == [
        ("set_verbosity", 50),
        ("TrOCRProcessor.from_pretrained", identifier),
        ("VisionEncoderDecoderModel.from_pretrained", identifier),
    ]
    assert reader.device == torch.device("cpu")


@pytest.mark.parametrize(
    "model_type, accuracy, message",
    [
        ("str", "base", "the only available large OCR accuracies for the str model type are: medium and best"),
        ("Printed", "base", "the only available large OCR types are: str, printed and handwritten"),
        ("printed", "high", "the only available large OCR accuracies are: base, medium and best"),
        ("typed", "high", "the only available large OCR types are: str, printed and handwritten"),
    ],
)
def test_large_refuses_unknown_choices(fake_transformers, capsys, model_type, accuracy, message):
    with pytest.raises(OCRNotFound) as refused:
        ocr.Large(model_type, accuracy)
    assert str(refused.value) == message
    assert "loading the large OCR model..." in capsys.readouterr().out
    assert [c[0] for c in fake_transformers.calls] == ["set_verbosity"]


def test_large_reads_on_the_device_it_was_moved_to(fake_transformers, monkeypatch):
    reader = ocr.Large()
    assert reader.read("image") == "recognised text"
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    model = reader.model
    reader.to_gpu()
    assert reader.device == torch.device("cuda") and reader.model is model
    assert reader.read("image") == "recognised text"
    calls = fake_transformers.calls[3:]
    assert calls == [
        ("processor", "image", "pt"),
        ("pixel_values.to", "cpu"),
        ("generate", "cpu"),
        ("batch_decode", "generated ids", True),
        ("model.to", "cuda"),
        ("processor", "image", "pt"),
        ("pixel_values.to", "cuda"),
        ("generate", "cuda"),
        ("batch_decode", "generated ids", True),
    ]


@pytest.mark.parametrize(
    "available, built, moved",
    [(False, True, False), (True, False, False), (True, True, True)],
)
def test_large_to_mps_needs_an_available_and_built_device(
    fake_transformers, monkeypatch, available, built, moved
):
    asked = []
    monkeypatch.setattr(torch.backends.mps, "is_available", lambda: asked.append("available") or available)
    monkeypatch.setattr(torch.backends.mps, "is_built", lambda: asked.append("built") or built)
    reader = ocr.Large()
    if moved:
        reader.to_mps()
        assert reader.device == torch.device("mps")
        assert fake_transformers.calls[-1] == ("model.to", "mps")
    else:
        with pytest.raises(MPSNotFound, match="^no mps device found on this machine.$"):
            reader.to_mps()
        assert reader.device == torch.device("cpu")
    assert asked == (["available"] if not available else ["available", "built"])


def test_large_to_gpu_without_cuda_changes_nothing(fake_transformers, monkeypatch):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: False)
    reader = ocr.Large()
    with pytest.raises(GPUNotFound, match="^no cuda device found on this machine.$"):
        reader.to_gpu()
    assert reader.device == torch.device("cpu")
    assert [c for c in fake_transformers.calls if c[0] == "model.to"] == []


def test_large_with_a_transformers_lacking_trocr_fails_at_import(fake_transformers, capsys):
    del fake_transformers.TrOCRProcessor
    with pytest.raises(ImportError, match="TrOCRProcessor"):
        ocr.Large()
    assert fake_transformers.calls == [("set_verbosity", 50)]
    assert capsys.readouterr().out == ""


# Factory ------------------------------------------------------------------

@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((), {}, ("Small",)),
        (("small",), {}, ("Small",)),
        (("medium",), {}, ("Medium",)),
        (("large",), {}, ("Large", "microsoft/trocr-small-printed")),
        (("large", "handwritten", "best"), {}, ("Large", "microsoft/trocr-large-handwritten")),
        (("large",), {"accuracy": "medium"}, ("Large", "microsoft/trocr-base-printed")),
        (("small",), {"accuracy": "best"}, "model_type and accuracy parameters are only available in the large OCR size"),
        (("medium", "printed"), {}, "model_type and accuracy parameters are only available in the large OCR size"),
        (("Small",), {}, "the only available OCR sizes are: small, medium and large"),
        (("huge", "printed"), {}, "the only available OCR sizes are: small, medium and large"),
        (("large", "str"), {}, "the only available large OCR accuracies for the str model type are: medium and best"),
    ],
)
def test_load_chooses_the_reader(fake_keras_ocr, fake_transformers, args, kwargs, expected):
    keras = fake_keras_ocr()
    if isinstance(expected, str):
        with pytest.raises(OCRNotFound) as refused:
            ocr.load(*args, **kwargs)
        assert str(refused.value) == expected
        if expected.startswith("model_type"):
            assert keras.calls == [] and fake_transformers.calls == []
        return
    reader = ocr.load(*args, **kwargs)
    assert type(reader).__name__ == expected[0]
    assert reader is not ocr.load(*args, **kwargs)
    if expected[0] == "Large":
        assert fake_transformers.calls[1] == ("TrOCRProcessor.from_pretrained", expected[1])
