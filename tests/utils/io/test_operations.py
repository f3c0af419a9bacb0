import collections.abc
import io
import os
import pathlib
import shutil
import signal
import stat
import subprocess
import sys
import tarfile
import threading
import zipfile

import pytest
import yaml

from fakes.processes import package_root
from zimra.__internal.utils.io import exceptions
from zimra.__internal.utils.io import operations


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """A working folder holding a file, a folder with content and an empty folder."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "file.txt").write_text("old")
    (tmp_path / "folder" / "sub").mkdir(parents=True)
    (tmp_path / "folder" / "a.txt").write_text("a")
    (tmp_path / "folder" / "sub" / "b.txt").write_text("b")
    (tmp_path / "empty").mkdir()
    return tmp_path


# --- failures of the wrapped operations -------------------------------------

ERROR_TABLE = [
    ("create over a file", lambda: operations.create_folder_if_it_doesnt_exist("file.txt"),
     "FolderCreationError", "couldn't create file.txt", FileExistsError),
    ("create below a file", lambda: operations.create_folders_if_they_dont_exist(["new", "file.txt/x"]),
     "FolderCreationError", "couldn't create file.txt/x", NotADirectoryError),
    ("copy folder onto empty folder", lambda: operations.copy_folder("folder", "empty"),
     "FolderCopyError", "couldn't copy folder from folder to empty", FileExistsError),
    ("copy missing folder", lambda: operations.copy_folder("missing", "copy"),
     "FolderCopyError", "couldn't copy folder from missing to copy", FileNotFoundError),
    ("copy file onto folder", lambda: operations.copy_file("file.txt", "empty"),
     "FileCopyError", "couldn't copy file from file.txt to empty", IsADirectoryError),
    ("copy missing file", lambda: operations.copy_file("missing", "copy"),
     "FileCopyError", "couldn't copy file from missing to copy", FileNotFoundError),
    ("copy file onto itself", lambda: operations.copy_file("file.txt", "./file.txt"),
     "FileCopyError", "couldn't copy file from file.txt to ./file.txt", shutil.SameFileError),
    ("rename missing file", lambda: operations.rename_file("missing", "other"),
     "FileRenameError", "couldn't rename missing to other", FileNotFoundError),
    ("rename folder below a file", lambda: operations.rename_folder("folder", "file.txt/x"),
     "FileRenameError", "couldn't rename folder to file.txt/x", NotADirectoryError),
    ("remove a folder as file", lambda: operations.remove_files(["empty", "file.txt"]),
     "FileRemovalError", "couldn't remove empty", IsADirectoryError),
    ("remove a file as folder", lambda: operations.remove_folder("file.txt"),
     "FolderRemovalError", "couldn't remove file.txt", NotADirectoryError),
    ("remove existing file as folder", lambda: operations.remove_folder_if_it_exists("file.txt"),
     "FolderRemovalError", "couldn't remove file.txt", NotADirectoryError),
    ("remove an undecodable name", lambda: operations.remove_file("missing\udcff"),
     "FileRemovalError", "couldn't remove missing\udcff", FileNotFoundError),
    ("read missing json", lambda: operations.get_json_data_from_file("missing.json"),
     "JSONFileParseError", "couldn't parse json data from missing.json", FileNotFoundError),
    ("read text as json", lambda: operations.get_json_data_from_file("file.txt"),
     "JSONFileParseError", "couldn't parse json data from file.txt", ValueError),
    ("read missing yaml", lambda: operations.get_data_from_yaml_file("missing.yaml"),
     "YAMLFileParseError", "couldn't parse yaml data from missing.yaml", FileNotFoundError),
    ("save a set as json", lambda: operations.save_json_to_new_file("out.json", {1, 2}),
     "JSONFileCreationError", "couldn't save json data to out.json", TypeError),
    ("save yaml in a missing folder", lambda: operations.save_data_to_yaml_file("none/out.yaml", {}),
     "YAMLFileCreationError", "couldn't save yaml data to none/out.yaml", FileNotFoundError),
    ("save bytes as text", lambda: operations.save_to_txt_file("out.txt", b"bytes"),
     "TXTFileCreationError", "couldn't save txt data to out.txt", TypeError),
]


@pytest.mark.parametrize(
    "call, class_name, message, context",
    [case[1:] for case in ERROR_TABLE],
    ids=[case[0] for case in ERROR_TABLE],
)
def test_failures_become_the_operation_class(workdir, call, class_name, message, context):
    with pytest.raises(getattr(exceptions, class_name)) as caught:
        call()
    assert type(caught.value) is getattr(exceptions, class_name)
    assert caught.value.args == (message,)
    assert str(caught.value) == message
    assert isinstance(caught.value.__context__, context)
    assert caught.value.__cause__ is None


@pytest.mark.parametrize("depth, closed", [
    (1, True), (511, True), (512, True), (513, True), (100_000, True), (1_000_000, True),
    (512, False), (513, False), (1_000_000, False),
])
def test_json_nested_deeper_than_the_limit_fails_naming_the_file_and_the_cause(workdir, depth, closed):
    """A fixed limit on any thread and at any depth of the caller's stack,
    where Python's own reader stops wherever its recursion limit falls."""
    (workdir / "nested.json").write_text("[" * depth + ("]" * depth if closed else ""))
    if depth <= 512 and closed:
        data = operations.get_json_data_from_file("nested.json")
        for _ in range(depth - 1):
            data = data[0]
        assert data == []
        return
    with pytest.raises(exceptions.JSONFileParseError) as caught:
        operations.get_json_data_from_file("nested.json")
    if depth > 512:
        reason = "arrays and objects nested deeper than 512 levels"
        assert str(caught.value) == f"couldn't parse json data from nested.json: {reason}"
        assert isinstance(caught.value.__context__, ValueError) and str(caught.value.__context__) == reason
    else:
        assert str(caught.value) == "couldn't parse json data from nested.json"


def test_the_file_under_the_failed_path_is_left_alone(workdir):
    """Failed copies, removals and creations change nothing they did not reach."""
    with pytest.raises(exceptions.FolderCopyError):
        operations.copy_folder("folder", "empty")
    assert os.listdir("empty") == []
    with pytest.raises(exceptions.FolderCreationError):
        operations.create_folders_if_they_dont_exist(["made", "file.txt/x", "never"])
    assert os.path.isdir("made") and not os.path.exists("never")
    with pytest.raises(exceptions.FileRemovalError):
        operations.remove_files(["file.txt", "empty", "folder/a.txt"])
    assert not os.path.exists("file.txt") and os.path.exists("folder/a.txt")


def test_path_objects_appear_in_messages_as_text(workdir):
    with pytest.raises(exceptions.FileCopyError) as caught:
        operations.copy_file(pathlib.Path("missing"), workdir / "copy")
    assert str(caught.value) == f"couldn't copy file from missing to {workdir / 'copy'}"


@pytest.mark.parametrize("interrupted", ["makedirs", "rename", "load"])
def test_an_interrupt_becomes_the_operation_class(workdir, monkeypatch, interrupted):
    def interrupt(*args, **kwargs):
        raise KeyboardInterrupt

    calls = {
        "makedirs": (os, lambda: operations.create_folder_if_it_doesnt_exist("x"), exceptions.FolderCreationError),
        "rename": (os, lambda: operations.rename_folder("folder", "x"), exceptions.FileRenameError),
        "load": (yaml, lambda: operations.get_data_from_yaml_file("file.txt"), exceptions.YAMLFileParseError),
    }
    module, call, cls = calls[interrupted]
    monkeypatch.setattr(module, interrupted, interrupt)
    with pytest.raises(cls) as caught:
        call()
    assert isinstance(caught.value.__context__, KeyboardInterrupt)


# A Ctrl-C pressed once the copy or the removal has begun; a tree that was
# done before it came is made again, larger.
_CTRL_C_MIDWAY = """
import os, shutil, signal, sys, threading
from zimra.__internal.utils.io import exceptions, operations

operation = sys.argv[1]

def begun(count):
    if operation == "copy_folder":
        return os.path.exists("copy")
    return not os.path.exists("tree") or len(os.listdir("tree")) < count

for count in (2_000, 20_000, 100_000):
    shutil.rmtree("tree", ignore_errors=True)
    shutil.rmtree("copy", ignore_errors=True)
    os.mkdir("tree")
    for number in range(count):
        open(os.path.join("tree", str(number)), "w").close()

    def press_ctrl_c():
        while not begun(count):
            pass
        os.kill(os.getpid(), signal.SIGINT)

    watch = threading.Thread(target=press_ctrl_c)
    try:
        watch.start()
        try:
            if operation == "copy_folder":
                operations.copy_folder("tree", "copy")
            else:
                operations.remove_folder("tree")
        except exceptions.FileOperationError as error:
            watch.join()
            print(type(error).__name__, type(error.__context__).__name__, flush=True)
            sys.exit(0)
        watch.join()
    except KeyboardInterrupt:
        continue
print("never interrupted midway")
"""


@pytest.mark.parametrize("operation, cls", [("copy_folder", "FolderCopyError"),
                                            ("remove_folder", "FolderRemovalError")])
def test_a_ctrl_c_midway_through_a_tree_becomes_the_operation_class(tmp_path, operation, cls):
    done = subprocess.run([sys.executable, "-c", _CTRL_C_MIDWAY, operation], cwd=tmp_path, capture_output=True,
                          text=True, env=dict(os.environ, PYTHONPATH=package_root()), timeout=300)
    assert (done.stdout, done.returncode) == (f"{cls} KeyboardInterrupt\n", 0), done.stderr


def test_names_are_looked_up_at_call_time(workdir, monkeypatch):
    class Patched(Exception):
        pass

    class FakeExceptions:
        FolderRemovalError = Patched

    monkeypatch.setattr(operations, "exceptions", FakeExceptions)
    with pytest.raises(Patched, match="^couldn't remove file.txt$"):
        operations.remove_folder("file.txt")

    created = []
    monkeypatch.setattr(operations, "create_folder_if_it_doesnt_exist", created.append)
    removed = []
    monkeypatch.setattr(operations, "remove_file", removed.append)
    operations.create_folders_if_they_dont_exist(iter(["a", "b"]))
    operations.remove_files(("c",))
    assert created == ["a", "b"] and removed == ["c"]
    assert not os.path.exists("a")


# --- single operations that succeed ------------------------------------------

def test_create_existing_folder_changes_nothing(workdir):
    assert operations.create_folder_if_it_doesnt_exist("folder") is None
    assert sorted(os.listdir("folder")) == ["a.txt", "sub"]
    assert operations.create_folders_if_they_dont_exist([]) is None
    operations.create_folders_if_they_dont_exist(["x/y/z", "w"])
    assert os.path.isdir("x/y/z") and os.path.isdir("w")


def test_copies_renames_and_removals(workdir):
    operations.copy_folder("folder", "new/copy")
    assert (workdir / "new/copy/sub/b.txt").read_text() == "b"
    (workdir / "target.txt").write_text("previous content")
    operations.copy_file("file.txt", "target.txt")
    assert (workdir / "target.txt").read_text() == "old"
    operations.rename_file("target.txt", "file.txt")
    assert (workdir / "file.txt").read_text() == "old" and not os.path.exists("target.txt")
    operations.rename_folder("new", "renamed")
    assert os.path.isdir("renamed/copy")
    operations.remove_file("file.txt")
    operations.remove_folder("renamed")
    assert not os.path.exists("file.txt") and not os.path.exists("renamed")


def test_copy_folder_keeps_modes_and_times_and_follows_links(workdir):
    os.chmod("folder/a.txt", 0o741)
    os.chmod("folder/sub", 0o750)
    os.utime("folder/sub/b.txt", ns=(1_000_000_000, 3_000_000_007))
    os.symlink(workdir / "file.txt", "folder/link.txt")
    os.symlink(workdir / "empty", "folder/link")

    operations.copy_folder("folder", "copy")

    assert stat.S_IMODE(os.stat("copy/a.txt").st_mode) == 0o741
    assert stat.S_IMODE(os.stat("copy/sub").st_mode) == 0o750
    assert os.stat("copy/sub/b.txt").st_mtime_ns == 3_000_000_007
    assert not os.path.islink("copy/link.txt") and (workdir / "copy/link.txt").read_text() == "old"
    assert not os.path.islink("copy/link") and os.path.isdir("copy/link")


def test_copy_folder_copies_all_it_can_then_names_every_entry_it_could_not(workdir):
    os.mkfifo("folder/pipe")
    os.symlink("nowhere", "folder/sub/dangling")

    with pytest.raises(exceptions.FolderCopyError, match="^couldn't copy folder from folder to copy$") as caught:
        operations.copy_folder("folder", "copy")

    assert isinstance(caught.value.__context__, shutil.Error)
    assert sorted(entry[:2] for entry in caught.value.__context__.args[0]) == [
        ("folder/pipe", "copy/pipe"), ("folder/sub/dangling", "copy/sub/dangling")]
    assert (workdir / "copy/a.txt").read_text() == "a" and (workdir / "copy/sub/b.txt").read_text() == "b"


@pytest.mark.parametrize("source", ["/proc/self/status", "file.txt"])
def test_copy_file_copies_the_content_alone_to_its_end(workdir, source):
    (workdir / "target.txt").write_text("a longer earlier content")
    os.chmod("target.txt", 0o600)
    os.chmod("file.txt", 0o755)
    with open(source, "rb") as file:
        content = file.read()

    operations.copy_file(source, "target.txt")

    copied = (workdir / "target.txt").read_bytes()
    assert copied.split(b"\n")[0] == content.split(b"\n")[0] and len(copied) > 0
    assert stat.S_IMODE(os.stat("target.txt").st_mode) == 0o600


def test_remove_folder_if_it_exists(workdir):
    os.symlink("nowhere", "dangling")
    assert operations.remove_folder_if_it_exists("missing") is None
    assert operations.remove_folder_if_it_exists("dangling") is None
    assert os.path.islink("dangling")
    operations.remove_folder_if_it_exists("folder")
    assert not os.path.exists("folder")


def test_tree_removal_refuses_a_link_to_a_folder(workdir):
    os.symlink("empty", "link")
    with pytest.raises(exceptions.FolderRemovalError, match="^couldn't remove link$"):
        operations.remove_folder("link")
    assert os.path.isdir("empty")


# --- moving and copying into a folder ---------------------------------------

def test_move_stops_at_a_name_taken_in_the_folder(workdir):
    for name in ("one", "two", "three"):
        (workdir / name).write_text(name)
    (workdir / "empty" / "two").write_text("already there")
    with pytest.raises(shutil.Error):
        operations.move_files_to_folder(["one", "two", "three"], "empty")
    assert sorted(os.listdir("empty")) == ["one", "two"]
    assert (workdir / "empty" / "two").read_text() == "already there"
    assert os.path.exists("two") and os.path.exists("three")
    operations.move_files_to_folder(["three", "folder"], "empty")
    assert sorted(os.listdir("empty")) == ["folder", "one", "three", "two"]


def test_copy_replaces_a_same_named_file_and_stops_at_a_folder(workdir):
    (workdir / "empty" / "file.txt").write_text("replaced soon")
    os.chmod("file.txt", 0o640)
    with pytest.raises(IsADirectoryError):
        operations.copy_files_to_folder(["file.txt", "folder", "folder/a.txt"], "empty")
    assert (workdir / "empty" / "file.txt").read_text() == "old"
    assert stat.S_IMODE(os.stat("empty/file.txt").st_mode) == 0o640
    assert os.listdir("empty") == ["file.txt"]


@pytest.mark.parametrize("batch", [operations.move_files_to_folder, operations.copy_files_to_folder])
def test_batches_into_a_missing_folder_overwrite_nothing(workdir, batch):
    (workdir / "second.txt").write_text("second")
    with pytest.raises(FileNotFoundError):
        batch(["file.txt", "second.txt"], "missing")
    with pytest.raises(NotADirectoryError):
        batch(["second.txt"], "file.txt")
    assert (workdir / "file.txt").read_text() == "old"
    assert (workdir / "second.txt").read_text() == "second"
    assert not os.path.exists("missing")
    assert batch([], "missing") is None


# --- archives -----------------------------------------------------------------

@pytest.mark.parametrize("given, returned", [("folder", "folder.zip"), ("folder/", "folder.zip"),
                                             ("folder//", "folder.zip"), ("./folder", "./folder.zip")])
def test_zip_folder_writes_beside_the_folder(workdir, given, returned):
    assert operations.zip_folder(given) == returned
    assert os.path.isfile(returned)
    assert not os.path.exists("folder/.zip")
    with zipfile.ZipFile(returned) as archive:
        assert sorted(archive.namelist()) == ["a.txt", "sub/", "sub/b.txt"]
        assert archive.read("sub/b.txt") == b"b"
        assert archive.getinfo("a.txt").compress_type == zipfile.ZIP_DEFLATED


def test_zip_folder_replaces_an_old_archive_and_packs_an_empty_folder(workdir):
    (workdir / "empty.zip").write_text("not an archive")
    assert operations.zip_folder(str(workdir / "empty")) == str(workdir / "empty.zip")
    with zipfile.ZipFile("empty.zip") as archive:
        assert archive.namelist() == []


@pytest.mark.parametrize("given, error", [("missing", FileNotFoundError), ("file.txt", NotADirectoryError)])
def test_zip_folder_on_a_non_folder_writes_nothing(workdir, given, error):
    before = sorted(os.listdir("."))
    with pytest.raises(error):
        operations.zip_folder(given)
    assert sorted(os.listdir(".")) == before


def test_zip_round_trip(workdir):
    operations.zip_folder("folder")
    operations.unzip_file("folder.zip", "unpacked/here")
    assert (workdir / "unpacked/here/sub/b.txt").read_text() == "b"
    (workdir / "unpacked/here/a.txt").write_text("stale")
    operations.unzip_file("folder.zip", "unpacked/here")
    assert (workdir / "unpacked/here/a.txt").read_text() == "a"


def test_unzip_skips_entries_that_would_land_outside(workdir):
    with zipfile.ZipFile("hostile.zip", "w") as archive:
        archive.writestr("../climbed.txt", "x")
        archive.writestr("inner/../../climbed2.txt", "x")
        archive.writestr("/absolute.txt", "x")
        archive.writestr("kept/v1..2.txt", "dots")
        archive.writestr("kept/../also.txt", "inside")
        archive.writestr("dir/", "")
    operations.unzip_file("hostile.zip", "dest")
    assert sorted(os.listdir(".")) == sorted(["dest", "empty", "file.txt", "folder", "hostile.zip"])
    assert (workdir / "dest/kept/v1..2.txt").read_text() == "dots"
    assert (workdir / "dest/also.txt").read_text() == "inside"
    assert os.path.isdir("dest/dir")
    assert not os.path.exists("/absolute.txt")


def test_unzip_does_not_write_through_a_link_leaving_the_destination(workdir):
    os.makedirs("dest")
    os.symlink(workdir / "folder", "dest/escape")
    with zipfile.ZipFile("hostile.zip", "w") as archive:
        archive.writestr("escape/a.txt", "overwritten")
    operations.unzip_file("hostile.zip", "dest")
    assert (workdir / "folder/a.txt").read_text() == "a"


def _add(archive, name, kind=tarfile.REGTYPE, data=b"x", link="", **attributes):
    member = tarfile.TarInfo(name)
    member.type = kind
    member.linkname = link
    member.size = len(data) if kind == tarfile.REGTYPE else 0
    for key, value in attributes.items():
        setattr(member, key, value)
    archive.addfile(member, io.BytesIO(data) if kind == tarfile.REGTYPE else None)


@pytest.mark.parametrize("ending, mode", [(".tar", "w"), (".tar.gz", "w:gz"), (".tgz", "w:gz")])
def test_tar_unpacking_keeps_everything_beneath_the_destination(workdir, ending, mode):
    name = "hostile" + ending
    with tarfile.open(name, mode) as archive:
        _add(archive, "good/file.txt", data=b"good")
        _add(archive, "good/relative_link", tarfile.SYMTYPE, link="file.txt")
        _add(archive, "good/hard_link", tarfile.LNKTYPE, link="good/file.txt")
        _add(archive, "../climbed.txt")
        _add(archive, "/tmp/zimra-absolute-member.txt")
        _add(archive, "out_link", tarfile.SYMTYPE, link="../folder")
        _add(archive, "abs_link", tarfile.SYMTYPE, link=str(workdir / "folder"))
        _add(archive, "hard_out", tarfile.LNKTYPE, link="../file.txt")
        _add(archive, "escape/a.txt", data=b"overwritten")
    os.makedirs("dest")
    os.symlink(workdir / "folder", "dest/escape")
    operations.unzip_file(name, "dest")
    assert sorted(os.listdir("dest")) == ["escape", "good"]
    assert sorted(os.listdir("dest/good")) == ["file.txt", "hard_link", "relative_link"]
    assert (workdir / "dest/good/relative_link").read_bytes() == b"good"
    assert (workdir / "dest/good/hard_link").read_bytes() == b"good"
    assert not os.path.exists("climbed.txt")
    assert not os.path.exists("/tmp/zimra-absolute-member.txt")
    assert (workdir / "folder/a.txt").read_text() == "a"
    assert (workdir / "file.txt").read_text() == "old"


def _chained_escape(path):
    """A tar whose names are all short but whose folder links each lead one
    long folder deeper, so that the path they stand for outgrows PATH_MAX; a
    link at the bottom climbs back to the top, and `escape` goes down the
    chain and up again to the folder `outside` beside the destination. Then
    `escape/x.txt`, a hard link `hl` to `escape/victim.txt`, and a regular
    member `hl` that would write through that hard link."""
    deep = "/".join(letter * 250 for letter in "abcd")
    levels = 5
    with tarfile.open(path, "w", format=tarfile.PAX_FORMAT) as archive:
        through = ""
        for level in range(levels):
            _add(archive, through + deep, tarfile.DIRTYPE)
            _add(archive, f"{through}k{level}", tarfile.SYMTYPE, link=deep)
            through += f"k{level}/"
        _add(archive, through + "up", tarfile.SYMTYPE, link="../" * (4 * levels))
        _add(archive, "escape", tarfile.SYMTYPE, link=through + "up/../outside")
        _add(archive, "escape/x.txt", data=b"escaped")
        _add(archive, "hl", tarfile.LNKTYPE, link="escape/victim.txt")
        _add(archive, "hl", data=b"overwritten")


def test_a_link_chain_beyond_path_max_cannot_lead_entries_outside(workdir):
    _chained_escape("chain.tar")
    (workdir / "outside").mkdir()
    (workdir / "outside/victim.txt").write_text("victim")

    operations.unzip_file("chain.tar", "dest")

    assert os.listdir("outside") == ["victim.txt"]
    assert (workdir / "outside/victim.txt").read_text() == "victim"
    assert (workdir / "dest/hl").read_bytes() == b"overwritten"
    assert os.stat("dest/hl").st_nlink == 1
    assert sorted(os.listdir(".")) == ["chain.tar", "dest", "empty", "file.txt", "folder", "outside"]


def test_unpacking_never_writes_through_a_hard_link_already_there(workdir):
    os.makedirs("dest")
    os.link("file.txt", "dest/shared.txt")
    with tarfile.open("update.tar", "w") as archive:
        _add(archive, "shared.txt", data=b"new")
    with zipfile.ZipFile("update.zip", "w") as archive:
        archive.writestr("shared.txt", "newer")

    operations.unzip_file("update.tar", "dest")
    assert (workdir / "dest/shared.txt").read_text() == "new"
    operations.unzip_file("update.zip", "dest")
    assert (workdir / "dest/shared.txt").read_text() == "newer"
    assert (workdir / "file.txt").read_text() == "old"


@pytest.mark.parametrize("link, kept", [
    ("sub/../file.txt", True),
    ("dot/dot/file.txt", True),
    # Out of the destination and back in: where it leads depends on the
    # destination's own name.
    ("../dest/file.txt", False),
    # `dot`, unpacked after this link, leads to the destination itself, so the
    # `..` steps leave it although the spelling stays inside.
    ("dot/dot/../../outside", False),
])
def test_links_are_kept_only_when_they_lead_somewhere_inside(workdir, link, kept):
    with tarfile.open("links.tar", "w") as archive:
        _add(archive, "file.txt", data=b"inside")
        _add(archive, "sub", tarfile.DIRTYPE)
        _add(archive, "link", tarfile.SYMTYPE, link=link)
        _add(archive, "dot", tarfile.SYMTYPE, link=".")
    (workdir / "outside").mkdir()

    operations.unzip_file("links.tar", "dest")

    assert os.path.lexists("dest/link") is kept
    assert os.path.islink("dest/dot")
    if kept:
        assert (workdir / "dest/link").read_bytes() == b"inside"


def test_tar_unpacking_keeps_plain_data_only(workdir):
    os.makedirs("dest")
    os.chmod("dest", 0o750)
    with tarfile.open("special.tar", "w") as archive:
        _add(archive, ".", tarfile.DIRTYPE, mode=0o777)
        _add(archive, "setuid", mode=0o4755)
        _add(archive, "shared_write", mode=0o666)
        _add(archive, "group_exec_only", mode=0o654)
        _add(archive, "private", mode=0o700)
        _add(archive, "no_rights", mode=0o000)
        _add(archive, "foreign", mode=0o644, uid=4242, gid=4242, uname="someone", gname="others")
        _add(archive, "fifo", tarfile.FIFOTYPE)
        _add(archive, "char_device", tarfile.CHRTYPE, devmajor=1, devminor=3)
        _add(archive, "block_device", tarfile.BLKTYPE, devmajor=7, devminor=0)
        _add(archive, "folder", tarfile.DIRTYPE, mode=0o7777)

    operations.unzip_file("special.tar", "dest")

    modes = {name: stat.S_IMODE(os.lstat(f"dest/{name}").st_mode) for name in os.listdir("dest")}
    umask = os.umask(0)
    os.umask(umask)
    assert modes == {"setuid": 0o755, "shared_write": 0o644, "group_exec_only": 0o644, "private": 0o700,
                     "no_rights": 0o600, "foreign": 0o644, "folder": 0o777 & ~umask}
    assert os.stat("dest/foreign").st_uid == os.getuid()
    assert os.stat("dest/foreign").st_gid == os.getgid()
    assert stat.S_IMODE(os.stat("dest").st_mode) == 0o750


@pytest.mark.parametrize("name, content", [("archive.rar", b"whatever"), ("broken.zip", b"not a zip"),
                                           ("broken.tar", b"not a tar")])
def test_unzip_of_an_unknown_or_damaged_archive_raises_the_host_error(workdir, name, content):
    (workdir / name).write_bytes(content)
    with pytest.raises(shutil.ReadError):
        operations.unzip_file(name, "dest")
    assert not os.path.exists("dest")


# --- data files ---------------------------------------------------------------

def test_json_is_written_exactly_and_read_back(workdir):
    data = {"b": 1, "a": [True, None, 1.5, "é"], "empty": {}, "none": []}
    operations.save_json_to_new_file("data.json", data)
    assert (workdir / "data.json").read_bytes() == (
        b'{\n    "b": 1,\n    "a": [\n        true,\n        null,\n        1.5,\n'
        b'        "\\u00e9"\n    ],\n    "empty": {},\n    "none": []\n}'
    )
    read = operations.get_json_data_from_file(path="data.json")
    assert read == data and list(read) == ["b", "a", "empty", "none"]


def test_yaml_is_written_sorted_in_block_style_and_read_back(workdir):
    data = {"names": ["b", "é"], "count": 2, "nested": {"z": 1, "y": {}}}
    operations.save_data_to_yaml_file("config.yaml", data)
    assert (workdir / "config.yaml").read_text() == (
        'count: 2\nnames:\n- b\n- "\\xE9"\nnested:\n  y: {}\n  z: 1\n'
    )
    assert operations.get_data_from_yaml_file("config.yaml") == data


def test_yaml_writer_uses_representers_registered_on_the_general_dumper(workdir, monkeypatch):
    class Flow(list):
        pass

    def represent(dumper, value):
        return dumper.represent_sequence("tag:yaml.org,2002:seq", value, flow_style=True)

    monkeypatch.setattr(yaml.Dumper, "yaml_representers", dict(yaml.Dumper.yaml_representers))
    yaml.add_representer(Flow, represent)
    operations.save_data_to_yaml_file("flow.yaml", {"names": Flow(["a", "b"])})
    assert (workdir / "flow.yaml").read_text() == "names: [a, b]\n"


@pytest.mark.parametrize("content", ["", "---\n"])
def test_empty_yaml_reads_as_none(workdir, content):
    (workdir / "empty.yaml").write_text(content)
    assert operations.get_data_from_yaml_file("empty.yaml") is None


@pytest.mark.parametrize("content", ["a: 1\n---\nb: 2\n", "!!python/object/apply:os.getcwd []\n", "a: [\n"])
def test_unsafe_or_malformed_yaml_is_a_parse_error(workdir, content):
    (workdir / "bad.yaml").write_text(content)
    with pytest.raises(exceptions.YAMLFileParseError, match="^couldn't parse yaml data from bad.yaml$") as caught:
        operations.get_data_from_yaml_file("bad.yaml")
    assert isinstance(caught.value.__context__, yaml.YAMLError)


def test_empty_json_file_is_a_parse_error(workdir):
    (workdir / "empty.json").write_text("")
    with pytest.raises(exceptions.JSONFileParseError):
        operations.get_json_data_from_file("empty.json")


def test_text_is_written_exactly_and_replaced(workdir):
    operations.save_to_txt_file("labels.txt", "0 0.5 0.5\n1 0.2 0.2")
    assert (workdir / "labels.txt").read_bytes() == b"0 0.5 0.5\n1 0.2 0.2"
    operations.save_to_txt_file("labels.txt", "short")
    assert (workdir / "labels.txt").read_bytes() == b"short"


WRITERS = [
    (operations.save_json_to_new_file, {"a": {1, 2}}, exceptions.JSONFileCreationError),
    (operations.save_data_to_yaml_file, {"a": threading.Lock()}, exceptions.YAMLFileCreationError),
    (operations.save_to_txt_file, 42, exceptions.TXTFileCreationError),
    (operations.save_to_txt_file, b"bytes", exceptions.TXTFileCreationError),
]


@pytest.mark.parametrize("writer, bad_data, cls", WRITERS)
def test_a_failed_write_keeps_the_old_file(workdir, writer, bad_data, cls):
    with pytest.raises(cls):
        writer("file.txt", bad_data)
    assert (workdir / "file.txt").read_text() == "old"
    assert sorted(os.listdir(".")) == ["empty", "file.txt", "folder"]


@pytest.mark.parametrize("writer, data, cls", [
    (operations.save_json_to_new_file, {}, exceptions.JSONFileCreationError),
    (operations.save_data_to_yaml_file, {}, exceptions.YAMLFileCreationError),
    (operations.save_to_txt_file, "new", exceptions.TXTFileCreationError),
])
def test_an_interrupt_while_writing_keeps_the_old_file(workdir, monkeypatch, writer, data, cls):
    real_open = open

    class Interrupted:
        def __init__(self, file):
            self.file = file

        def write(self, text):
            self.file.write(text[:1])
            raise KeyboardInterrupt

        def close(self):
            self.file.close()

    monkeypatch.setattr(operations, "open", lambda *a, **k: Interrupted(real_open(*a, **k)), raising=False)
    with pytest.raises(cls) as caught:
        writer("file.txt", data)
    assert isinstance(caught.value.__context__, KeyboardInterrupt)
    assert (workdir / "file.txt").read_text() == "old"
    assert sorted(os.listdir(".")) == ["empty", "file.txt", "folder"]


SAVES = [
    ("save_json_to_new_file", {"n": 1}, {"n": 2}, '{\n    "n": 2\n}'),
    ("save_data_to_yaml_file", {"n": 1}, {"n": 2}, "n: 2\n"),
    ("save_to_txt_file", "first", "second", "second"),
]

_KILLED_MID_WRITE = """
import sys, time
from zimra.__internal.utils.io import operations

real_open = open

class Stalled:
    # Writes half of the text, tells the parent, then waits to be killed.
    def __init__(self, file):
        self.file = file
    def write(self, text):
        self.file.write(text[: len(text) // 2])
        self.file.flush()
        print("writing", flush=True)
        time.sleep(60)
    def close(self):
        self.file.close()

operations.open = lambda *a, **k: Stalled(real_open(*a, **k))
big = "x" * (1 << 20)
getattr(operations, sys.argv[1])(sys.argv[2], {"n": big} if sys.argv[3] == "mapping" else big)
"""


@pytest.mark.parametrize("writer, first, last, last_text", SAVES, ids=[case[0] for case in SAVES])
def test_a_save_killed_mid_write_leaves_the_file_and_the_next_save_cleans_up(
        workdir, writer, first, last, last_text):
    getattr(operations, writer)("data", first)
    before = (workdir / "data").read_bytes()
    child = subprocess.Popen(
        [sys.executable, "-c", _KILLED_MID_WRITE, writer, "data", "mapping" if isinstance(first, dict) else "text"],
        env=dict(os.environ, PYTHONPATH=package_root()), stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "writing\n"
        child.send_signal(signal.SIGKILL)
    finally:
        child.wait(timeout=60)
        child.stdout.close()
    assert (workdir / "data").read_bytes() == before

    getattr(operations, writer)("data", last)

    assert (workdir / "data").read_text() == last_text
    assert sorted(os.listdir(".")) == ["data", "empty", "file.txt", "folder"]


def test_a_save_reaches_the_disk_before_and_after_the_swap(workdir, monkeypatch):
    events = []

    class Recording:
        def __getattr__(self, name):
            return getattr(os, name)

        def fsync(self, fd):
            kind = "folder" if stat.S_ISDIR(os.fstat(fd).st_mode) else "file"
            events.append((kind, os.fstat(fd).st_size))
            os.fsync(fd)

        def replace(self, source, target):
            events.append(("replace", pathlib.Path(target).name))
            os.replace(source, target)

    monkeypatch.setattr(operations, "os", Recording())
    operations.save_to_txt_file("file.txt", "synced")

    assert [event[0] for event in events] == ["file", "replace", "folder"]
    assert events[0][1] == len("synced")
    assert events[1] == ("replace", "file.txt")


def test_a_write_keeps_the_mode_and_writes_through_a_link(workdir):
    os.chmod("file.txt", 0o640)
    os.symlink("file.txt", "link.txt")
    operations.save_to_txt_file("link.txt", "new")
    assert os.path.islink("link.txt")
    assert (workdir / "file.txt").read_text() == "new"
    assert stat.S_IMODE(os.stat("file.txt").st_mode) == 0o640


@pytest.mark.parametrize("writer, data", [(operations.save_json_to_new_file, {}),
                                          (operations.save_data_to_yaml_file, {}),
                                          (operations.save_to_txt_file, "")])
def test_a_writer_creates_no_folder(workdir, writer, data):
    with pytest.raises(exceptions.FileOperationError):
        writer("absent/out", data)
    assert not os.path.exists("absent")
    with pytest.raises(exceptions.FileOperationError):
        writer("folder", data)
    assert sorted(os.listdir("folder")) == ["a.txt", "sub"]


def test_shelf_keeps_in_place_changes_of_nested_values(workdir):
    shelf = operations.open_shelve("usage")
    shelf["field"] = {"subfield": {}}
    shelf["field"]["subfield"]["algorithm"] = {"inference_count": 1}
    shelf.close()
    shelf = operations.open_shelve(path="usage")
    try:
        assert shelf["field"] == {"subfield": {"algorithm": {"inference_count": 1}}}
    finally:
        shelf.close()


# --- reading in chunks --------------------------------------------------------

def test_chunks_of_a_binary_file_end_without_an_empty_chunk(workdir):
    (workdir / "data.bin").write_bytes(b"abcdefghi")
    with open("data.bin", "rb") as file:
        assert list(operations.read_file_in_chunks(file, 3)) == [b"abc", b"def", b"ghi"]
        assert not file.closed
    (workdir / "empty.bin").write_bytes(b"")
    with open("empty.bin", "rb") as file:
        assert list(operations.read_file_in_chunks(file_object=file, chunk_size=4)) == []


def test_chunks_of_a_text_file_are_characters(workdir):
    (workdir / "text.txt").write_text("héllo")
    with open("text.txt") as file:
        assert list(operations.read_file_in_chunks(file, 2)) == ["hé", "ll", "o"]


def test_chunk_reader_is_a_lazy_generator():
    class Reader:
        def __init__(self):
            self.sizes = []

        def read(self, size):
            self.sizes.append(size)
            return None if len(self.sizes) > 2 else "x"

    reader = Reader()
    chunks = operations.read_file_in_chunks(reader, 7)
    assert reader.sizes == []
    assert isinstance(chunks, collections.abc.Generator)
    assert iter(chunks) is chunks
    with pytest.raises(TypeError):
        chunks.send("too early")
    assert chunks.send(None) == "x"
    assert next(chunks) == "x"
    with pytest.raises(StopIteration):
        next(chunks)
    assert reader.sizes == [7, 7, 7]
    with pytest.raises(StopIteration):
        next(chunks)


def test_chunk_reader_fails_only_when_stepped_and_then_ends():
    chunks = operations.read_file_in_chunks(object(), 1)
    with pytest.raises(AttributeError):
        next(chunks)
    with pytest.raises(StopIteration):
        next(chunks)


def test_chunk_reader_throw_and_close():
    chunks = operations.read_file_in_chunks(io.BytesIO(b"abcd"), 1)
    assert next(chunks) == b"a"
    with pytest.raises(ValueError, match="stop"):
        chunks.throw(ValueError("stop"))
    with pytest.raises(StopIteration):
        next(chunks)
    chunks = operations.read_file_in_chunks(io.BytesIO(b"abcd"), 1)
    assert next(chunks) == b"a"
    chunks.close()
    assert list(chunks) == []


# --- console prompt -------------------------------------------------------------

PROMPT = "\x1b[1m\x1b[36m[*]\x1b[0m Username: \x1b[1m\x1b[36m"


def test_text_prompt_is_written_exactly_and_the_line_returned(monkeypatch, capsys):
    monkeypatch.setattr("sys.stdin", io.StringIO("alice\nrest\n"))
    assert operations.get_console_input("Username") == "alice"
    assert capsys.readouterr().out == PROMPT


def test_password_prompt_goes_to_getpass(monkeypatch):
    asked = []
    monkeypatch.setattr(operations, "getpass", lambda **kwargs: asked.append(kwargs) or "secret")
    monkeypatch.setattr("builtins.input", lambda *args: pytest.fail("input must not be used"))
    assert operations.get_console_input(label="Username", type_="password") == "secret"
    assert asked == [{"prompt": PROMPT}]


def test_label_is_formatted_and_the_style_looked_up_at_call_time(monkeypatch):
    prompts = []
    monkeypatch.setattr("builtins.input", lambda prompt: prompts.append(prompt) or "1")

    class Plain:
        BRIGHT = CYAN = RESET_ALL = ""

    monkeypatch.setattr(operations, "Style", Plain)
    monkeypatch.setattr(operations, "Fore", Plain)
    assert operations.get_console_input(3, "text") == "1"
    assert prompts == ["[*] 3: "]


@pytest.mark.parametrize("type_", ["Text", "PASSWORD", "number", None])
def test_other_prompt_types_read_nothing(monkeypatch, capsys, type_):
    monkeypatch.setattr("builtins.input", lambda *args: pytest.fail("input must not be used"))
    monkeypatch.setattr(operations, "getpass", lambda **kwargs: pytest.fail("getpass must not be used"))
    assert operations.get_console_input("Choice", type_) is None
    assert capsys.readouterr().out == ""


def test_end_of_input_passes_through(monkeypatch):
    monkeypatch.setattr("sys.stdin", io.StringIO(""))
    with pytest.raises(EOFError):
        operations.get_console_input("Username")


def test_parameters_take_their_names_and_bad_calls_touch_nothing(workdir):
    operations.copy_folder(source="folder", destination="copy")
    operations.copy_file(source="file.txt", destination="copy/file.txt")
    operations.rename_folder(path="copy", new_path="renamed")
    operations.copy_files_to_folder(files=["file.txt"], folder="empty")
    operations.zip_folder(source="renamed")
    operations.unzip_file(source="renamed.zip", destination="unpacked")
    assert sorted(os.listdir("unpacked")) == ["a.txt", "file.txt", "sub"]
    for bad_call in (lambda: operations.copy_file("file.txt"),
                     lambda: operations.remove_folder(target="folder"),
                     lambda: operations.create_folder_if_it_doesnt_exist("x", "y"),
                     lambda: operations.save_to_txt_file("out.txt")):
        with pytest.raises(TypeError):
            bad_call()
    assert os.path.isdir("folder") and not os.path.exists("x") and not os.path.exists("out.txt")
