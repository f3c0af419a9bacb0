"""The file layer's copies (copy.hpp): a tree with its modes and times, links
followed, and each entry it cannot take told with its reason, the caller
deciding whether the copy goes on."""
import errno
import os
import stat

import pytest

from zimra import _runtime_probe as probe


def make(root, files):
    for name, data in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)


def test_a_tree_is_copied_with_its_modes_and_times_and_its_links_followed(tmp_path):
    source = tmp_path / "source"
    make(source, {"a.txt": b"a", "sub/b.txt": b"b" * 100_000, "sub/deeper/empty": b""})
    make(tmp_path / "elsewhere", {"far.txt": b"far"})
    os.chmod(source / "a.txt", 0o751)
    os.chmod(source / "sub", 0o700)
    os.utime(source / "sub" / "b.txt", ns=(1_000_000_123, 2_000_000_456))
    (source / "to-file").symlink_to(tmp_path / "elsewhere" / "far.txt")
    (source / "to-folder").symlink_to(tmp_path / "elsewhere", target_is_directory=True)

    assert probe.copy_tree(str(source), str(tmp_path / "copy")) == (None, [])

    copy = tmp_path / "copy"
    assert (copy / "sub" / "b.txt").read_bytes() == b"b" * 100_000
    assert (copy / "sub" / "deeper" / "empty").read_bytes() == b""
    assert stat.S_IMODE(os.stat(copy / "a.txt").st_mode) == 0o751
    assert stat.S_IMODE(os.stat(copy / "sub").st_mode) == 0o700
    assert os.stat(copy / "sub" / "b.txt").st_mtime_ns == 2_000_000_456
    assert not os.path.islink(copy / "to-file") and (copy / "to-file").read_bytes() == b"far"
    assert not os.path.islink(copy / "to-folder") and (copy / "to-folder" / "far.txt").read_bytes() == b"far"


@pytest.fixture
def awkward(tmp_path):
    """A tree holding one entry of each kind that a copy cannot take."""
    source = tmp_path / "source"
    make(source, {"a.txt": b"a", "z.txt": b"z"})
    make(tmp_path / "outside", {"secret": b"secret"})
    os.mkfifo(source / "pipe")
    (source / "out").symlink_to(tmp_path / "outside" / "secret")
    (source / "broken").symlink_to(tmp_path / "gone")
    return source


def test_every_entry_left_out_is_told_with_its_reason_and_the_rest_is_copied(awkward, tmp_path):
    failure, told = probe.copy_tree(str(awkward), str(tmp_path / "copy"), confined_to=str(awkward),
                                    go_on=["neither file nor folder", "leads outside", "failed"])

    assert failure is None
    copy = os.fsencode(tmp_path / "copy")
    assert sorted((why, os.path.basename(entry), os.path.dirname(to) == copy, error)
                  for why, entry, to, error in told) == [
        ("failed", b"broken", True, errno.ENOENT),
        ("leads outside", b"out", True, 0),
        ("neither file nor folder", b"pipe", True, 0),
    ]
    assert sorted(os.listdir(tmp_path / "copy")) == ["a.txt", "z.txt"]


def test_without_a_confinement_a_link_out_is_copied(awkward, tmp_path):
    failure, told = probe.copy_tree(str(awkward), str(tmp_path / "copy"),
                                    go_on=["neither file nor folder", "failed"])

    assert failure is None and (tmp_path / "copy" / "out").read_bytes() == b"secret"
    assert sorted(why for why, *_ in told) == ["failed", "neither file nor folder"]


def test_an_entry_the_caller_does_not_pass_over_ends_the_copy_with_its_failure(awkward, tmp_path):
    failure, told = probe.copy_tree(str(awkward), str(tmp_path / "copy"), confined_to=str(awkward),
                                    go_on=["neither file nor folder", "leads outside"])

    assert failure == (errno.ENOENT, os.fsencode(awkward / "broken"))
    assert told[-1][0] == "failed"


@pytest.mark.parametrize("make_destination, error, at", [
    (lambda destination: destination.mkdir(), errno.EEXIST, "copy"),
    (lambda destination: destination.write_text("x"), errno.EEXIST, "copy"),
    (lambda destination: None, errno.ENOENT, "missing"),
], ids=["folder there", "file there", "no source"])
def test_a_tree_that_cannot_start_fails_at_once_and_tells_nothing(tmp_path, make_destination, error, at):
    source = tmp_path / "source"
    make(source, {"a.txt": b"a"})
    make_destination(tmp_path / "copy")
    listed = str(tmp_path / "missing") if at == "missing" else str(source)

    assert probe.copy_tree(listed, str(tmp_path / "copy"), go_on=["failed"]) == (
        (error, os.fsencode(tmp_path / at)), [])


def test_a_stopped_copy_ends_early(tmp_path):
    source = tmp_path / "source"
    make(source, {f"{number}.txt": b"x" for number in range(10)})

    failure, told = probe.copy_tree(str(source), str(tmp_path / "copy"), stop_after=3)

    assert failure[0] == errno.ECANCELED and told == []
    assert len(os.listdir(tmp_path / "copy")) < 10
