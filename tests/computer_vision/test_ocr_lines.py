import numpy as np
import pytest

from computer_vision import ocr_reference as reference
from computer_vision.ocr_reference import box
from zimra.computer_vision import ocr

DTYPES = [np.float64, np.float32, np.int64, np.int32, np.int16, np.uint16, np.uint8, np.float16,
          ">f8", ">i4", object]


def random_group(rng, n, dtype):
    """n boxes with distinct tops and distinct left edges (ties may be
    ordered either way), random heights and widths."""
    span = 250 if np.dtype(dtype).itemsize == 1 else 10 * n + 50
    tops = rng.choice(span - 40, size=n, replace=False)
    lefts = rng.choice(span - 10, size=n, replace=False)
    heights = rng.integers(1, 40, size=n)
    widths = rng.integers(1, 10, size=n)
    group = np.array(
        [box(l, t, l + w, t + h) for l, t, w, h in zip(lefts, tops, widths, heights)]
    )
    return group.astype(dtype)


@pytest.mark.parametrize("dtype", DTYPES)
def test_segment_lines_matches_the_numpy_algorithm_on_random_groups(dtype):
    rng = np.random.default_rng(7)
    for n in [2, 3, 5, 17, 60]:
        for _ in range(20):
            group = random_group(rng, n, dtype)
            before = group.copy()
            got = ocr.segment_lines(group)
            want = reference.segment_lines(group)
            assert got.dtype == np.float64 and got.shape == group.shape
            np.testing.assert_array_equal(got, want)
            np.testing.assert_array_equal(group, before)


def test_segment_lines_matches_the_numpy_algorithm_with_inverted_boxes():
    rng = np.random.default_rng(5)
    outcomes = set()
    for _ in range(300):
        group = random_group(rng, int(rng.integers(2, 12)), np.float64)
        flipped = rng.random(len(group)) < 0.2
        group[flipped] = group[flipped][:, ::-1]
        if len(set(group[:, 0, 1])) < len(group):
            continue  # equal tops may take either order
        if rng.random() < 0.2:
            group[rng.integers(len(group)), 2, 1] = np.nan
        try:
            want = reference.segment_lines(group)
        except ValueError as error:
            with pytest.raises(ValueError) as native:
                ocr.segment_lines(group)
            assert str(native.value) == str(error)
            outcomes.add("error")
        else:
            np.testing.assert_array_equal(ocr.segment_lines(group), want)
            outcomes.add("result")
    assert outcomes == {"error", "result"}


def test_segment_lines_honours_strides_of_a_view():
    rng = np.random.default_rng(3)
    wide = random_group(rng, 40, np.float64)
    # Every other box, corners reversed twice, and a Fortran-ordered copy.
    views = [wide[::2], wide[:, ::-1][:, ::-1], np.asfortranarray(wide)]
    for view in views:
        np.testing.assert_array_equal(ocr.segment_lines(view), reference.segment_lines(view))


def test_segment_lines_orders_a_shuffled_document():
    rng = np.random.default_rng(11)
    page = reference.document(lines=5, words=7, rng=rng)
    lines = ocr.segment_lines(page).reshape(5, 7, 4, 2)
    tops = lines[:, :, 0, 1]
    lefts = lines[:, :, 0, 0]
    assert (np.diff(lefts, axis=1) > 0).all()
    assert (tops.max(axis=1)[:-1] < tops.min(axis=1)[1:]).all()


@pytest.mark.parametrize(
    "boxes, expected",
    [
        # same top: one line, left to right
        ([box(50, 0, 60, 10), box(0, 0, 10, 10)], [box(0, 0, 10, 10), box(50, 0, 60, 10)]),
        # touching spans are one line
        ([box(9, 10, 19, 20), box(0, 0, 8, 10)], [box(0, 0, 8, 10), box(9, 10, 19, 20)]),
        # lines do not chain: R overlaps Q but not the anchor P
        (
            [box(0, 15, 5, 25), box(30, 8, 35, 20), box(60, 0, 65, 10)],
            [box(30, 8, 35, 20), box(60, 0, 65, 10), box(0, 15, 5, 25)],
        ),
        # lines top to bottom by their anchors
        (
            [box(0, 100, 5, 110), box(5, 50, 9, 60), box(0, 0, 5, 10)],
            [box(0, 0, 5, 10), box(5, 50, 9, 60), box(0, 100, 5, 110)],
        ),
    ],
    ids=["same-top", "touching", "no-chaining", "top-to-bottom"],
)
def test_segment_lines_cases(boxes, expected):
    got = ocr.segment_lines(np.array(boxes, dtype=np.int32))
    assert got.dtype == np.float64
    np.testing.assert_array_equal(got, np.array(expected, dtype=np.float64))


@pytest.mark.parametrize("n", [0, 1])
def test_fewer_than_two_boxes_come_back_as_a_copy_of_the_same_type(n):
    group = np.arange(n * 8, dtype=np.int16).reshape(n, 4, 2)
    got = ocr.segment_lines(group)
    assert got.dtype == np.int16 and got.shape == (n, 4, 2)
    np.testing.assert_array_equal(got, group)
    assert not np.shares_memory(got, group)


@pytest.mark.parametrize(
    "group",
    [
        [box(0, 0, 5, 5), box(1, 1, 6, 6)],
        np.zeros((4, 2)),
        np.zeros((2, 2, 2)),
        np.zeros((2, 0, 2)),
        np.array([box(0, 0, 5, 10), box(0, 20, 5, 30), box(0, 25, 5, 5)], dtype=float),
        None,
    ],
    ids=["list", "two-dimensional", "two-corners", "no-corners", "inverted-box", "none"],
)
def test_odd_input_raises_what_the_numpy_algorithm_raises(group):
    with pytest.raises(Exception) as native:
        ocr.segment_lines(group)
    with pytest.raises(Exception) as plain:
        reference.segment_lines(group)
    assert type(native.value) is type(plain.value)
    if isinstance(group, np.ndarray):
        assert str(native.value) == str(plain.value)


def test_on_same_line_keeps_the_comparison_result():
    one = np.array(box(0, 10, 5, 20))
    cases = [
        (box(0, 12, 5, 15), True),  # top inside
        (box(0, 5, 5, 12), True),  # bottom inside
        (box(0, 5, 5, 25), True),  # covers
        (box(0, 20, 5, 30), True),  # touching
        (box(0, 0, 5, 9), False),  # wholly above
        (box(0, 21, 5, 30), False),  # wholly below
    ]
    for other, expected in cases:
        native = ocr.on_same_line(one, np.array(other))
        plain = reference.on_same_line(one, np.array(other))
        assert type(native) is type(plain) is np.bool_
        assert native == expected
    # Plain Python numbers give plain Python booleans.
    class Box:
        def __init__(self, top, bottom):
            self.values = {(0, 1): top, (2, 1): bottom}

        def __getitem__(self, key):
            return self.values[key]

    assert ocr.on_same_line(box_one=Box(0, 10), box_two=Box(5, 15)) is True
