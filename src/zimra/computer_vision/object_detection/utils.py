"""Image helpers shared by the detection and OCR code."""

from zimra.computer_vision.object_detection.loggers import ObjectDetectionLogger, OCRLogger  # noqa: F401


def crop(image, box):
    """The region of `image` (an array of rows) that `box` covers: rows y to
    y + height - 1 and columns x to x + width - 1. Coordinates are truncated
    to integers; a box reaching past the image keeps only the inside part."""
    x, y = max(int(box["x"]), 0), max(int(box["y"]), 0)
    width, height = int(box["width"]), int(box["height"])
    return image[y : y + max(height, 0), x : x + max(width, 0)]
