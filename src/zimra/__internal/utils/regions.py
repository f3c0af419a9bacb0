"""Boxes of detections and text labels, and the image regions they cover.

Plain arithmetic and slicing on arrays the caller brings: nothing here
imports an image library, so dataset tools and readers low in the package
can share it with the object-detection library, which re-exports it.
"""


def box_of(detection, shape):
    """The detection's box as integers clamped to an image of `shape`."""
    try:
        x1, y1, x2, y2 = (int(round(float(v))) for v in detection["box"])
    except (KeyError, TypeError, ValueError):
        raise ValueError("a detection needs a box [x1, y1, x2, y2], got " + repr(detection)) from None
    height, width = shape[:2]
    x1, x2 = sorted((min(max(x1, 0), width), min(max(x2, 0), width)))
    y1, y2 = sorted((min(max(y1, 0), height), min(max(y2, 0), height)))
    return x1, y1, x2, y2


def crop(image, region):
    """The region of `image` (an array) that `region` covers: a detection
    (its "box", [x1, y1, x2, y2]) or a text label's box ("x", "y", "width",
    "height": rows y to y + height - 1 and columns x to x + width - 1).
    Coordinates become integers; a box reaching past the image keeps only
    the inside part."""
    if "x" not in region:
        x1, y1, x2, y2 = box_of(region, image.shape)
        return image[y1:y2, x1:x2]
    x, y = max(int(region["x"]), 0), max(int(region["y"]), 0)
    width, height = int(region["width"]), int(region["height"])
    return image[y : y + max(height, 0), x : x + max(width, 0)]
