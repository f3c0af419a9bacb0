"""The file layer's folder listings and tree counts (walk.hpp)."""
import errno
import os

import pytest

from zimra import _runtime_probe as probe


def test_a_folder_listing_gives_every_name_byte_for_byte_after_what_was_there(tmp_path):
    folder = os.fsencode(tmp_path)
    names = [b"a.jpg", b".hidden", b"sub", b"caf\xe9 latin-1", b"-1"]
    for name in names:
        if name == b"sub":
            os.mkdir(os.path.join(folder, name))
        else:
            open(os.path.join(folder, name), "wb").close()
    os.symlink(b"/nowhere", os.path.join(folder, b"dangling"))

    error, listed = probe.folder_names(str(tmp_path), ["kept"])

    assert error == 0
    assert listed[0] == b"kept" and sorted(listed[1:]) == sorted(names + [b"dangling"])


@pytest.mark.parametrize("make, expected", [
    (lambda path: None, errno.ENOENT),
    (lambda path: open(path, "w").close(), errno.ENOTDIR),
], ids=["missing", "a file"])
def test_a_folder_that_cannot_be_listed_gives_its_error_and_no_names(tmp_path, make, expected):
    path = tmp_path / "target"
    make(path)

    assert probe.folder_names(str(path), []) == (expected, [])


def test_a_listing_ends_where_its_callback_says_so(tmp_path):
    for number in range(10):
        (tmp_path / str(number)).touch()

    error, names = probe.first_names(str(tmp_path), 3)

    assert error == 0 and len(names) == 3
    assert set(names) <= {str(number).encode() for number in range(10)}


def tree(root, files_per_folder, folders=("train/images", "train/labels", "valid/images")):
    for folder in folders:
        (root / folder).mkdir(parents=True)
        for number in range(files_per_folder):
            (root / folder / f"{number}.txt").touch()
    return root


@pytest.mark.parametrize("make, limit, larger", [
    # Entries of every level count: 2 + 3 folders + 3 x 4 files = 17.
    (lambda root: tree(root, 4), 17, False),
    (lambda root: tree(root, 4), 16, True),
    (lambda root: root, 0, False),
    # A link is one entry, whatever it leads to.
    (lambda root: os.symlink(tree(root.parent / "big", 50), root / "link") or root, 1, False),
    # What can't be read counts as large.
    (lambda root: root / "missing", 1000, True),
], ids=["all-counted", "one-over", "empty", "link-not-followed", "unreadable"])
def test_a_tree_is_counted_across_its_levels_as_far_as_the_limit(tmp_path, make, limit, larger):
    root = tmp_path / "root"
    root.mkdir()
    assert probe.tree_holds_more_than(str(make(root)), limit) is larger
