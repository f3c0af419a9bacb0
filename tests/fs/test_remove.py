"""The file layer's tree removal (remove.hpp): links never followed, a
budget that stops it, what cannot be removed passed over."""
import errno
import os

import pytest

from zimra import _runtime_probe as probe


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
