import os
import struct
import zlib

import pytest

from zimra.__internal.utils.io import info


@pytest.fixture
def tree(tmp_path):
    """A file, a folder, live links to both and a dangling link."""
    (tmp_path / "file.txt").write_bytes(b"12345")
    (tmp_path / "folder").mkdir()
    os.symlink(tmp_path / "file.txt", tmp_path / "link_to_file")
    os.symlink(tmp_path / "folder", tmp_path / "link_to_folder")
    os.symlink(tmp_path / "gone", tmp_path / "dangling")
    return tmp_path


@pytest.mark.parametrize(
    "name, is_file, is_folder, is_live_link",
    [
        ("file.txt", True, False, False),
        ("folder", False, True, False),
        ("link_to_file", True, False, True),
        ("link_to_folder", False, True, True),
        ("dangling", False, False, False),
        ("missing", False, False, False),
    ],
)
def test_existence_queries_follow_links(tree, name, is_file, is_folder, is_live_link):
    path = str(tree / name)
    assert info.file_exists(path) is is_file
    assert info.folder_exists(path) is is_folder
    assert info.symlink_exists(path) is is_live_link


def test_file_size_follows_links_and_fails_on_a_dangling_one(tree):
    assert info.get_file_size(str(tree / "file.txt")) == 5
    assert info.get_file_size(str(tree / "link_to_file")) == 5
    with pytest.raises(FileNotFoundError):
        info.get_file_size(str(tree / "dangling"))


@pytest.mark.parametrize(
    "path, name, extension, folder",
    [
        ("archive.tar.gz", "archive.tar", ".gz", ""),
        ("/data/.hidden", "/data/.hidden", "", "/data"),
        ("some.folder/README", "some.folder/README", "", "some.folder"),
        ("image.", "image", ".", ""),
        ("/top.jpg", "/top", ".jpg", "/"),
        ("a/b//", "a/b//", "", "a/b"),
        ("..hidden", "..hidden", "", ""),
    ],
)
def test_path_parts(path, name, extension, folder):
    assert info.get_file_name(path) == name
    assert info.get_file_extension(path) == extension
    assert info.get_path_folder(path) == folder


def test_list_folder_shows_every_entry_as_text(tmp_path):
    assert info.list_folder(str(tmp_path)) == []
    (tmp_path / ".hidden").write_text("")
    (tmp_path / "sub").mkdir()
    (tmp_path / "naïve.txt").write_text("")
    assert sorted(info.list_folder(str(tmp_path))) == [".hidden", "naïve.txt", "sub"]
    assert sorted(info.list_folder(tmp_path)) == [".hidden", "naïve.txt", "sub"]


def test_list_folder_fails_whole_on_a_name_that_is_not_utf8(tmp_path):
    (tmp_path / "good").write_text("")
    open(os.path.join(os.fsencode(tmp_path), b"bad\xff"), "w").close()
    with pytest.raises(UnicodeDecodeError):
        info.list_folder(str(tmp_path))


@pytest.mark.parametrize(
    "path, error", [("missing", FileNotFoundError), ("file.txt", NotADirectoryError)]
)
def test_list_folder_passes_host_errors(tree, path, error):
    with pytest.raises(error):
        info.list_folder(str(tree / path))


@pytest.mark.parametrize(
    "name, expected, result",
    [
        ("file.txt", 5, True),
        ("file.txt", 4, True),
        ("file.txt", 6, False),
        ("folder", 0, False),
        ("missing", None, False),
    ],
)
def test_file_download_completed(tree, name, expected, result):
    assert info.file_download_completed(str(tree / name), expected) is result


def test_file_download_completed_cannot_order_a_missing_size(tree):
    with pytest.raises(TypeError):
        info.file_download_completed(str(tree / "file.txt"), None)


def test_file_download_completed_asks_the_module_queries_at_call_time(monkeypatch):
    asked = []
    monkeypatch.setattr(info, "file_exists", lambda path: asked.append(path) or True)
    monkeypatch.setattr(info, "get_file_size", lambda path: 10)
    assert info.file_download_completed("anything", 10) is True
    assert info.file_download_completed("anything", 11) is False
    assert asked == ["anything", "anything"]


def test_decode_file_name():
    assert info.decode_file_name("plain/text") == "plain/text"
    assert info.decode_file_name(b"caf\xc3\xa9") == "café"


def _png(width, height):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IEND", b"")


def test_image_size_is_width_then_height(tmp_path):
    image = tmp_path / "image.png"
    image.write_bytes(_png(7, 3))
    width, height = info.get_image_size(str(image))
    assert (width, height) == (7, 3)


def test_keywords_and_call_time_os(monkeypatch):
    assert info.get_file_extension(path="a.b") == ".b"
    assert info.file_download_completed(file_path="/nowhere", file_size=1) is False

    class FakePath:
        @staticmethod
        def isfile(path):
            return True

    class FakeOs:
        path = FakePath

    monkeypatch.setattr(info, "os", FakeOs)
    assert info.file_exists("/nowhere") is True
