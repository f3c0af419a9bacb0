"""The file layer's "stays inside this folder" checks (confine.hpp)."""
import errno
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


@pytest.fixture
def links(tmp_path):
    """Links that lead up, down, around in a loop and nowhere."""
    (tmp_path / "a" / "b").mkdir(parents=True)
    (tmp_path / "file").write_text("x")
    for name, target in {"down": "a/b", "up": "..", "self": "self", "ping": "pong", "pong": "ping",
                         "nowhere": "missing/deeper", "absolute": str(tmp_path / "a"), "chain": "down/../b"}.items():
        os.symlink(target, tmp_path / name)
    os.symlink("../../down", tmp_path / "a" / "b" / "back")
    return tmp_path


@pytest.mark.parametrize("path", [
    "a/b", "a/./b/", "a/../file", "down", "down/..", "down/../..", "down/back/back", "up/missing/../x",
    "self", "self/x/../y", "ping/z", "nowhere", "nowhere/../k", "absolute/b/..", "chain", "missing/../../a",
    "file/below", ".", "", "..", "/", "//", "/..",
])
def test_a_path_resolves_as_far_as_it_exists_the_way_python_resolves_it(links, monkeypatch, path):
    monkeypatch.chdir(links)
    expected = os.path.realpath(path).encode()

    assert probe.resolved_path(path) == expected
    assert probe.resolved_path(str(links / path) if path else str(links)) == os.path.realpath(links / path).encode()


def test_a_relative_path_from_a_current_folder_that_is_gone_has_no_resolution(tmp_path, monkeypatch):
    gone = tmp_path / "gone"
    gone.mkdir()
    monkeypatch.chdir(gone)
    gone.rmdir()

    assert probe.resolved_path("out") is None
    assert probe.resolved_path("/") == b"/"


@pytest.mark.parametrize("path, parts", [
    ("a/b", [b"a", b"b"]),
    ("./a//b/", [b"a", b"b"]),
    ("a/../b", [b"b"]),
    ("kept/v1..2.txt", [b"kept", b"v1..2.txt"]),
    ("", []),
    ("../a", None),
    ("a/../..", None),
    ("a/../../b", None),
])
def test_a_path_reads_as_the_folders_it_names_and_never_above_its_start(path, parts):
    assert probe.parts_of(path) == parts


@pytest.fixture
def root(tmp_path):
    """A destination holding a folder, a file, and links in and out of it."""
    root, outside = tmp_path / "root", tmp_path / "outside"
    (root / "a" / "b").mkdir(parents=True)
    outside.mkdir()
    (root / "file").write_text("x")
    os.symlink("a", root / "to_a")
    os.symlink(outside, root / "to_outside")
    return root


@pytest.mark.parametrize("parts, create, error, opened, made", [
    (["a", "b"], False, 0, "a/b", None),
    (["a", "new", "newer"], True, 0, "a/new/newer", "a/new/newer"),
    (["a", "new"], False, 0, None, None),
    (["to_a", "b"], False, 0, None, None),
    (["to_outside", "made"], True, 0, None, None),
    (["file", "x"], True, errno.ENOTDIR, None, None),
    (["a", "..", ".."], True, errno.EINVAL, None, None),
    (["a/b"], False, errno.EINVAL, None, None),
])
def test_a_folder_opens_beneath_the_root_without_following_a_link_on_the_way(root, parts, create, error,
                                                                              opened, made):
    expected = str(root / opened) if opened else str(root)

    found_error, _, found, same = probe.open_beneath(str(root), parts, create, expected)

    assert (found_error, found, same) == (error, opened is not None, opened is not None)
    if made:
        assert (root / made).is_dir()
    assert os.listdir(root.parent / "outside") == []


def test_a_failed_step_names_how_far_it_got(root):
    assert probe.open_beneath(str(root), ["a", "file_below"], False, "")[:3] == (0, 2, False)
    (root / "a" / "b" / "c").write_text("x")
    assert probe.open_beneath(str(root), ["a", "b", "c", "d"], True, "")[:3] == (errno.ENOTDIR, 3, False)


@pytest.mark.parametrize("links, parts, beneath", [
    ({}, ["a", "missing", "deeper"], True),
    ({"in": "a"}, ["in"], True),
    ({"chain": "link2", "link2": "a/b"}, ["chain"], True),
    ({"up": "../outside"}, ["up"], False),
    ({"abs": "/"}, ["abs"], False),
    ({"loop": "loop"}, ["loop"], False),
    ({"deep": "a/../../x"}, ["deep"], False),
    ({"via": "a/b"}, ["via", "..", ".."], True),
    ({"via": "a/b"}, ["via", "..", "..", ".."], False),
    ({}, ["a", "..", ".."], False),
])
def test_a_link_resolves_beneath_the_root_only_when_every_step_stays_inside(root, links, parts, beneath):
    for name, target in links.items():
        os.symlink(target, root / name)
    assert probe.resolves_beneath(str(root), parts) is beneath
