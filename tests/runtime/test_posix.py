"""The runtime's POSIX pieces (posix.hpp): the descriptor owner, the read
loop, the tree removal and the folder listing."""
import errno
import os

import pytest

from zimra import _runtime_probe as probe


def is_open(fd):
    try:
        os.fstat(fd)
    except OSError:
        return False
    return True


@pytest.mark.parametrize("how", ["drop", "close", "release"])
def test_the_descriptor_owner_closes_its_descriptor_once_unless_released(tmp_path, how):
    fd = os.open(tmp_path / "file", os.O_CREAT | os.O_WRONLY)
    result = probe.fd_owner(fd, how)
    if how == "release":
        assert result == fd and is_open(fd)
        os.close(fd)
    else:
        assert result in (None, 0) and not is_open(fd)


def test_closing_an_owner_reports_the_error_of_close():
    # A number no descriptor has: close() fails, and says so.
    assert probe.fd_owner(999_999, "close") == errno.EBADF


def test_reading_goes_on_after_short_reads_up_to_the_end():
    read_end, write_end = os.pipe()
    os.write(write_end, b"abc")
    os.write(write_end, b"def")
    os.close(write_end)
    assert probe.read_all(read_end, 100) == (0, b"abcdef")
    assert probe.read_all(read_end, 100) == (0, b"")
    os.close(read_end)
    assert probe.read_all(read_end, 1) == (errno.EBADF, b"")


def make_tree(root, files):
    for name in files:
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(name)


def test_a_removed_tree_takes_its_links_but_never_what_they_lead_to(tmp_path):
    outside = tmp_path / "outside"
    make_tree(outside, ["kept.txt", "deep/kept.txt"])
    tree = tmp_path / "tree"
    make_tree(tree, ["a.txt", "b/c.txt", "b/d/e.txt", "f/.hidden"])
    (tree / "b" / "to-folder").symlink_to(outside, target_is_directory=True)
    (tree / "to-file").symlink_to(outside / "kept.txt")
    (tree / "broken").symlink_to(tmp_path / "nowhere")
    os.mkfifo(tree / "b" / "pipe")
    assert probe.remove_tree(str(tree), -1) == (0, None)
    assert not os.path.lexists(tree)
    assert sorted(os.listdir(outside)) == ["deep", "kept.txt"] and (outside / "deep" / "kept.txt").exists()


@pytest.mark.parametrize("kind", ["missing", "file", "link to a folder"])
def test_removing_what_is_no_folder_removes_it_alone(tmp_path, kind):
    target = tmp_path / "target"
    (tmp_path / "folder").mkdir()
    (tmp_path / "folder" / "x").write_text("x")
    if kind == "file":
        target.write_text("x")
    elif kind == "link to a folder":
        target.symlink_to(tmp_path / "folder", target_is_directory=True)
    assert probe.remove_tree(str(target), -1) == (0, None)
    assert not os.path.lexists(target) and (tmp_path / "folder" / "x").exists()


def test_a_removal_with_a_budget_stops_there_and_is_taken_up_again(tmp_path):
    tree = tmp_path / "tree"
    make_tree(tree, [f"{n}.txt" for n in range(10)] + [f"sub/{n}.txt" for n in range(10)])
    error, left = probe.remove_tree(str(tree), 5)
    assert (error, left) == (errno.EINPROGRESS, 0)
    remaining = sum(len(files) + len(folders) for _, folders, files in os.walk(tree))
    assert remaining == 21 - 5
    assert probe.remove_tree(str(tree), 100) == (0, 100 - remaining)
    assert not os.path.lexists(tree)


@pytest.mark.parametrize("refused, kept", [
    ("a.txt", ["a.txt"]),
    ("b", ["b/c.txt", "b/d/e.txt", "b/d/f.txt"]),
    ("e.txt", ["b/d/e.txt"]),
])
def test_what_cannot_be_removed_is_passed_over_and_named_by_the_first_errno_and_the_rest_goes(tmp_path, refused,
                                                                                             kept):
    tree = tmp_path / "tree"
    make_tree(tree, ["a.txt", "b/c.txt", "b/d/e.txt", "b/d/f.txt", "g/h.txt", "i.txt"])
    error, asked = probe.remove_tree_refusing(str(tree), refused, errno.EPERM)
    assert error == errno.EPERM and refused in asked
    left = sorted(os.path.relpath(os.path.join(folder, name), tree)
                  for folder, _, files in os.walk(tree) for name in files)
    assert left == kept
    assert probe.remove_tree_refusing(str(tree), "none of them", errno.EPERM)[0] == 0
    assert not os.path.lexists(tree)


def test_a_path_that_cannot_be_reached_is_reported(tmp_path):
    (tmp_path / "file").write_text("x")
    assert probe.remove_tree(str(tmp_path / "file" / "below"), -1) == (errno.ENOTDIR, None)
    assert (tmp_path / "file").read_text() == "x"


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
