"""The file layer's replacement of a file whole (replace.hpp): a reader finds
the earlier content or all of the new one, the mode stays, and nothing is
left beside the file."""
import errno
import os
import stat

import pytest

from zimra import _runtime_probe as probe


def test_a_file_is_replaced_whole_with_its_mode_kept_and_nothing_left_beside_it(tmp_path):
    target = tmp_path / "state.json"
    target.write_bytes(b"earlier, and longer than what replaces it")
    os.chmod(target, 0o604)

    assert probe.replace_file(str(target), b"new") == 0

    assert target.read_bytes() == b"new"
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o604
    assert os.listdir(tmp_path) == ["state.json"]


def test_a_new_file_gets_the_mode_a_new_file_gets(tmp_path):
    umask = os.umask(0o027)
    try:
        assert probe.replace_file(str(tmp_path / "new.json"), b"{}") == 0
    finally:
        os.umask(umask)
    assert stat.S_IMODE(os.stat(tmp_path / "new.json").st_mode) == 0o640


def test_a_link_is_replaced_and_what_it_leads_to_left_alone(tmp_path):
    (tmp_path / "elsewhere").write_bytes(b"elsewhere")
    os.symlink(tmp_path / "elsewhere", tmp_path / "state.json")

    assert probe.replace_file(str(tmp_path / "state.json"), b"new") == 0

    assert not os.path.islink(tmp_path / "state.json")
    assert (tmp_path / "state.json").read_bytes() == b"new"
    assert (tmp_path / "elsewhere").read_bytes() == b"elsewhere"


@pytest.mark.parametrize("leftover", ["file", "link"])
def test_a_leftover_of_a_save_that_died_is_taken_over(tmp_path, leftover):
    temporary = tmp_path / os.fsdecode(probe.temporary_name(b"state.json"))
    (tmp_path / "outside").write_bytes(b"outside")
    if leftover == "file":
        temporary.write_bytes(b"half of a state that was never finish")
    else:
        os.symlink(tmp_path / "outside", temporary)

    assert probe.replace_file(str(tmp_path / "state.json"), b"new") == 0

    assert (tmp_path / "state.json").read_bytes() == b"new"
    assert (tmp_path / "outside").read_bytes() == b"outside"
    assert sorted(os.listdir(tmp_path)) == ["outside", "state.json"]


def test_the_file_reaches_the_disk_before_the_swap_and_its_folder_after(tmp_path):
    assert probe.replace_with_steps(str(tmp_path), "state.json", b"new", "") == (
        0, ["write", "sync file", "rename", "sync folder"])


@pytest.mark.parametrize("failing, error", [
    ("write", errno.ENOSPC), ("sync file", errno.EIO), ("rename", errno.EXDEV),
])
def test_a_step_that_fails_before_the_swap_leaves_the_earlier_file_and_no_temporary(tmp_path, failing, error):
    (tmp_path / "state.json").write_bytes(b"earlier")

    found, steps = probe.replace_with_steps(str(tmp_path), "state.json", b"new", failing)

    assert (found, steps[-1]) == (error, failing)
    assert (tmp_path / "state.json").read_bytes() == b"earlier"
    assert os.listdir(tmp_path) == ["state.json"]


def test_a_folder_that_fails_to_flush_after_the_swap_says_so_with_the_new_file_in_place(tmp_path):
    (tmp_path / "state.json").write_bytes(b"earlier")

    assert probe.replace_with_steps(str(tmp_path), "state.json", b"new", "sync folder")[0] == errno.EIO
    assert (tmp_path / "state.json").read_bytes() == b"new"
    assert os.listdir(tmp_path) == ["state.json"]


@pytest.mark.parametrize("length", [1, 247, 248, 255])
def test_the_temporary_name_is_hidden_and_fits_the_file_system(length):
    name = b"n" * length
    temporary = probe.temporary_name(name)
    assert temporary.startswith(b".") and temporary.endswith(b".saving") and len(temporary) <= 255
    assert probe.temporary_name(name) == temporary
    assert probe.temporary_name(name[:-1] + b"m") != temporary


def test_a_missing_folder_fails_and_makes_nothing(tmp_path):
    assert probe.replace_file(str(tmp_path / "absent" / "state.json"), b"new") == errno.ENOENT
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("other_is", ["folder", "file", "missing"])
def test_an_exchange_swaps_two_entries_whole_or_touches_nothing(tmp_path, other_is):
    (tmp_path / "new").mkdir()
    (tmp_path / "new" / "a.txt").write_text("new")
    other = tmp_path / "old"
    if other_is == "folder":
        other.mkdir()
        (other / "b.txt").write_text("old")
    elif other_is == "file":
        other.write_text("old file")

    error = probe.exchange(str(tmp_path / "new"), str(other))

    if other_is == "missing":
        assert error == errno.ENOENT and os.listdir(tmp_path / "new") == ["a.txt"]
    else:
        assert error == 0
        assert (other / "a.txt").read_text() == "new"
        swapped = tmp_path / "new"
        if other_is == "folder":
            assert os.listdir(swapped) == ["b.txt"] and (swapped / "b.txt").read_text() == "old"
        else:
            assert swapped.read_text() == "old file"
