import grp
import os
import pwd
import types

import pytest

from fakes.system_programs import FakeProgram, put_first_on_path
from zimra.__internal.utils import system

USER, GROUP = 43210, 43211  # ids without names: root may give files to any id
needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="giving files away needs root")


def owner(path):
    info = os.lstat(path)
    return info.st_uid, info.st_gid


def test_create_file_symlink_stores_the_source_as_given(tmp_path):
    link = tmp_path / "link"
    system.create_file_symlink("missing/target.txt", str(link))
    assert os.readlink(link) == "missing/target.txt"
    assert not link.exists()  # dangling


def test_create_symlink_keeps_an_existing_destination(tmp_path):
    destination = tmp_path / "taken"
    destination.write_text("keep me")
    for create in (system.create_file_symlink, system.create_folder_symlink):
        with pytest.raises(FileExistsError):
            create(source=str(tmp_path), destination=str(destination))
    assert destination.read_text() == "keep me" and not destination.is_symlink()


def test_create_folder_symlink_links_a_folder(tmp_path):
    (tmp_path / "folder").mkdir()
    (tmp_path / "folder" / "inside.txt").write_text("x")
    system.create_folder_symlink(str(tmp_path / "folder"), str(tmp_path / "link"))
    assert (tmp_path / "link" / "inside.txt").read_text() == "x"


def test_delete_file_removes_a_link_not_its_target(tmp_path):
    target = tmp_path / "target.txt"
    target.write_text("x")
    (tmp_path / "link").symlink_to(target)
    system.delete_file(str(tmp_path / "link"))
    assert not (tmp_path / "link").is_symlink() and target.read_text() == "x"


@pytest.mark.parametrize("name, error", [("folder", IsADirectoryError), ("missing", FileNotFoundError)])
def test_delete_file_refuses_folders_and_missing_files(tmp_path, name, error):
    (tmp_path / "folder").mkdir()
    with pytest.raises(error):
        system.delete_file(path=str(tmp_path / name))
    assert (tmp_path / "folder").is_dir()


@pytest.fixture
def hiders(monkeypatch, tmp_path):
    programs = {
        "attrib": FakeProgram(tmp_path / "bin", "attrib"),
        "chflags": FakeProgram(tmp_path / "bin", "chflags", status=1, stderr="chflags: failed\n"),
    }
    put_first_on_path(monkeypatch, tmp_path / "bin")
    return programs


@pytest.mark.parametrize(
    "os_name, program, flag",
    [("Windows", "attrib", "+H"), ("Darwin", "chflags", "hidden")],
)
def test_hide_folder_hands_the_path_as_one_argument(monkeypatch, tmp_path, hiders, os_name, program, flag):
    monkeypatch.setattr(system, "get_os_name", lambda: os_name)
    folder = tmp_path / "my system folder;touch pwned"
    folder.mkdir()
    assert system.hide_folder(folder) is None  # a path object, and chflags failing, are fine
    assert hiders[program].calls == [[flag, str(folder)]]
    assert not (tmp_path / "pwned").exists()


def test_hide_folder_starts_nothing_on_linux(tmp_path, hiders):
    assert system.hide_folder(str(tmp_path)) is None
    assert hiders["attrib"].calls == [] and hiders["chflags"].calls == []


def test_hide_folder_without_the_program_raises_nothing(monkeypatch, tmp_path):
    monkeypatch.setattr(system, "get_os_name", lambda: "Darwin")
    monkeypatch.setenv("PATH", str(tmp_path))
    assert system.hide_folder(str(tmp_path)) is None


@pytest.fixture
def tree(tmp_path):
    """A tree with links to a file and a folder outside it, and a dangling one."""
    outside = tmp_path / "outside"
    (outside / "folder").mkdir(parents=True)
    (outside / "file.txt").write_text("outside")
    (outside / "folder" / "deep.txt").write_text("outside")
    top = tmp_path / "top"
    (top / "sub" / "subsub").mkdir(parents=True)
    (top / "a.txt").write_text("a")
    (top / "sub" / "b.txt").write_text("b")
    (top / "sub" / "to_file").symlink_to(outside / "file.txt")
    (top / "to_folder").symlink_to(outside / "folder")
    (top / "dangling").symlink_to(tmp_path / "nowhere")
    entries = [top, *sorted(top.rglob("*"))]
    outsiders = [outside / "file.txt", outside / "folder", outside / "folder" / "deep.txt"]
    return types.SimpleNamespace(top=top, entries=entries, outsiders=outsiders, tmp=tmp_path)


@needs_root
def test_recursive_chown_changes_links_themselves_never_their_targets(tree):
    system.chown(str(tree.top), USER, GROUP, recursive=True)
    assert {str(path): owner(path) for path in tree.entries} == {
        str(path): (USER, GROUP) for path in tree.entries
    }
    assert [owner(path) for path in tree.outsiders] == [(0, 0)] * 3


@needs_root
def test_recursive_chown_with_only_a_group_keeps_the_owner(tree):
    system.chown(str(tree.top), None, group=GROUP, recursive=True)
    assert {owner(path) for path in tree.entries} == {(0, GROUP)}


@needs_root
def test_chown_without_recursive_changes_the_path_alone(tree):
    system.chown(str(tree.top), USER)  # the group defaults to the user
    assert owner(tree.top) == (USER, USER)
    assert {owner(path) for path in tree.entries[1:]} == {(0, 0)}


@needs_root
def test_recursive_chown_of_a_file_changes_that_file(tree):
    system.chown(str(tree.top / "a.txt"), USER, GROUP, True)
    assert owner(tree.top / "a.txt") == (USER, GROUP)
    assert owner(tree.top) == (0, 0)


@needs_root
def test_chown_of_a_missing_path(tree):
    system.chown(str(tree.tmp / "missing"), USER, GROUP, recursive=True)
    with pytest.raises(FileNotFoundError):
        system.chown(str(tree.tmp / "missing"), USER, GROUP)


@pytest.fixture
def accounts(monkeypatch):
    """A user "alice" with no group of her own, and a group "staff"."""
    users = {"alice": 4001}
    groups = {"staff": 5001}

    def getpwnam(name):
        return types.SimpleNamespace(pw_uid=users[name])

    def getgrnam(name):
        return types.SimpleNamespace(gr_gid=groups[name])

    monkeypatch.setattr(pwd, "getpwnam", getpwnam)
    monkeypatch.setattr(grp, "getgrnam", getgrnam)


@needs_root
def test_chown_resolves_names(tree, accounts):
    system.chown(str(tree.top), "alice", "staff", recursive=True)
    assert {owner(path) for path in tree.entries} == {(4001, 5001)}


@pytest.mark.parametrize(
    "user, group, error",
    [("alice", None, LookupError), ("bob", "staff", LookupError), (None, None, ValueError)],
)
@needs_root
def test_chown_with_unknown_names_changes_nothing(tree, accounts, user, group, error):
    with pytest.raises(error):
        system.chown(str(tree.top), user, group, recursive=True)
    assert {owner(path) for path in tree.entries} == {(0, 0)}


@needs_root
def test_chown_asks_the_file_information_module(monkeypatch, tree):
    # Told that the folder is a file, a recursive change stops at it.
    monkeypatch.setattr(system, "io_info", types.SimpleNamespace(file_exists=lambda path: True))
    system.chown(str(tree.top), USER, GROUP, recursive=True)
    assert owner(tree.top) == (USER, GROUP)
    assert owner(tree.top / "a.txt") == (0, 0)
