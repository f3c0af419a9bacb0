"""Image helpers shared by object-detection code."""


def crop(image, box):
    """The part of `image` (an OpenCV array, rows first) inside `box`, a
    label with integer "x", "y", "width" and "height" in pixels: rows y to
    y + height - 1 and columns x to x + width - 1, cut to the image's edges."""
    height, width = image.shape[:2]
    top = min(max(box["y"], 0), height)
    left = min(max(box["x"], 0), width)
    bottom = min(max(box["y"] + box["height"], top), height)
    right = min(max(box["x"] + box["width"], left), width)
    return image[top:bottom, left:right]
