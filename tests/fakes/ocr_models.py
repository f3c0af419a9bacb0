"""Stand-ins for the model packages of the medium and large OCR readers.

keras-ocr needs TensorFlow and downloaded weights, and TrOCR weights come
from a model hub: neither is reachable here. `keras_ocr()` and
`transformers()` build module objects to put in sys.modules under those
names. Each records, in call order, what the reader asked of it in
`calls`, a list of tuples shared by everything the module made.
"""

import types


def keras_ocr(box_groups=None, words=None):
    """A keras_ocr package whose detector returns `box_groups` (one group per
    image, the same for every call) and whose recognizer returns `words`
    for the boxes it is given (the box's index into `words` is its left x,
    so the recognised order shows the order of the boxes)."""
    calls = []

    class Detector:
        def __init__(self, *args, **kwargs):
            calls.append(("Detector", args, kwargs))

        def detect(self, images):
            calls.append(("detect", images))
            return [box_groups for _ in images]

    class Recognizer:
        def __init__(self, *args, **kwargs):
            calls.append(("Recognizer", args, kwargs))

        def recognize_from_boxes(self, images, box_groups):
            calls.append(("recognize_from_boxes", images, box_groups))
            return [[words[int(box[0][0])] for box in group] for group in box_groups]

    package = types.ModuleType("keras_ocr")
    package.detection = types.SimpleNamespace(Detector=Detector)
    package.recognition = types.SimpleNamespace(Recognizer=Recognizer)
    package.calls = calls
    return package


class Tensor:
    """Pixel values that remember the devices they were moved to."""

    def __init__(self, calls, device="cpu"):
        self.calls = calls
        self.device = device

    def to(self, device):
        self.calls.append(("pixel_values.to", str(device)))
        return Tensor(self.calls, str(device))


def transformers(text="recognised text"):
    """A transformers package whose TrOCR processor and model record each
    call; generation yields `text` for every image."""
    calls = []
    logging = types.SimpleNamespace(
        CRITICAL=50, set_verbosity=lambda level: calls.append(("set_verbosity", level))
    )

    class TrOCRProcessor:
        @classmethod
        def from_pretrained(cls, identifier):
            calls.append(("TrOCRProcessor.from_pretrained", identifier))
            return cls()

        def __call__(self, images, return_tensors):
            calls.append(("processor", images, return_tensors))
            return types.SimpleNamespace(pixel_values=Tensor(calls))

        def batch_decode(self, generated_ids, skip_special_tokens):
            calls.append(("batch_decode", generated_ids, skip_special_tokens))
            return [text]

    class VisionEncoderDecoderModel:
        @classmethod
        def from_pretrained(cls, identifier):
            calls.append(("VisionEncoderDecoderModel.from_pretrained", identifier))
            return cls()

        def to(self, device):
            calls.append(("model.to", str(device)))
            return self

        def generate(self, pixel_values):
            calls.append(("generate", pixel_values.device))
            return "generated ids"

    package = types.ModuleType("transformers")
    package.utils = types.ModuleType("transformers.utils")
    package.utils.logging = logging
    package.TrOCRProcessor = TrOCRProcessor
    package.VisionEncoderDecoderModel = VisionEncoderDecoderModel
    package.calls = calls
    return package
