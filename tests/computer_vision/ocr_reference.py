"""Line grouping of text boxes written plainly with NumPy: the reference the
native grouping is checked and measured against."""

import numpy as np


def on_same_line(box_one, box_two):
    one_start, one_end = box_one[0, 1], box_one[2, 1]
    two_start, two_end = box_two[0, 1], box_two[2, 1]
    return (
        (two_start <= one_end and two_start >= one_start)
        or (two_end <= one_end and two_end >= one_start)
        or (two_end >= one_end and two_start <= one_start)
    )


def segment_lines(box_group):
    box_group = box_group[np.argsort(box_group[:, 0, 1])]
    if len(box_group) < 2:
        return box_group
    result = np.zeros(box_group.shape)
    i = 0
    members = []
    while i < len(box_group):
        for j in range(i + 1, len(box_group)):
            if on_same_line(box_group[i], box_group[j]):
                if i not in members:
                    members.append(i)
                if j not in members:
                    members.append(j)
        if not members:
            members = [i]
        line = box_group[np.array(members)]
        line = line[np.argsort(line[:, 0, 0])]
        result[i : members[-1] + 1] = line
        i = members[-1] + 1
        members = []
    return result


def box(left, top, right, bottom):
    """A box as a text detector gives it: corners top-left, top-right,
    bottom-right, bottom-left."""
    return [[left, top], [right, top], [right, bottom], [left, bottom]]


def document(lines, words, rng, word_width=40, line_height=20, jitter=4):
    """Boxes of a page of `lines` lines of `words` words, shuffled, each box
    shifted a little up or down within its line."""
    boxes = []
    for row in range(lines):
        for column in range(words):
            dy = rng.integers(-jitter, jitter + 1)
            top = row * line_height * 2 + dy
            left = column * word_width * 1.5 + rng.integers(0, 5)
            boxes.append(box(left, top, left + word_width, top + line_height))
    boxes = np.array(boxes, dtype=np.float64)
    return boxes[rng.permutation(len(boxes))]
