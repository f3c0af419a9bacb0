"""The file layer's "stays inside this folder" checks (confine.hpp)."""
import os

import pytest

from zimra import _runtime_probe as probe


@pytest.mark.parametrize("folder, inner, held", [
    ("/data/in", "/data/in", True),
    ("/data/in", "/data/in/train/x.png", True),
    ("/data/in/", "/data/in/train", True),
    ("/data/in", "/data/input", False),
    ("/data/in", "/data", False),
    ("/data/in", "/other", False),
    ("/", "/anything/at/all", True),
    ("/", "/", True),
])
def test_holding_is_a_test_on_whole_path_parts(folder, inner, held):
    assert probe.holds(folder, inner) is held


@pytest.fixture
def dataset(tmp_path):
    """A root holding a folder, a file and links that lead in and out of it."""
    root, outside = tmp_path / "root", tmp_path / "outside"
    (root / "folder").mkdir(parents=True)
    outside.mkdir()
    (root / "file").write_text("in")
    (outside / "secret").write_text("out")
    os.symlink(root / "file", root / "in_link")
    os.symlink(outside / "secret", root / "out_link")
    os.symlink(outside, root / "out_folder")
    os.symlink(tmp_path / "gone", root / "broken")
    os.symlink(tmp_path / "root", tmp_path / "root_link")
    return tmp_path


@pytest.mark.parametrize("path, outside", [
    ("root/file", False), ("root/folder", False), ("root/in_link", False), ("root/broken", False),
    ("root/out_link", True), ("root/out_folder", True), ("root/missing", False),
])
def test_only_links_out_of_the_root_lead_outside(dataset, path, outside):
    assert probe.leads_outside(str(dataset / "root"), str(dataset / path)) is outside
    # The root is resolved once: given through a link, it is the same root.
    assert probe.leads_outside(str(dataset / "root_link"), str(dataset / path)) is outside


@pytest.mark.parametrize("path, inside", [
    ("root", True), ("root/folder", True), ("root/in_link", True),
    ("root/not/there/yet", True),  # judged by its deepest existing folder
    ("root/out_folder/sub", False), ("root/out_link", False), ("outside", False),
])
def test_paths_keep_inside_the_root_through_links_and_parts_yet_to_be_made(dataset, path, inside):
    assert probe.keeps_inside(str(dataset / "root"), str(dataset / path)) is inside
