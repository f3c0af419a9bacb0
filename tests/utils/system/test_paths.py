import os
import pwd
import types

import pytest

from zimra.__internal.utils import system


@pytest.mark.parametrize("reported", ["Linux", "Windows", "Darwin", "FreeBSD", ""])
def test_get_os_name_returns_the_host_name_unchanged_and_asks_every_time(monkeypatch, reported):
    monkeypatch.setattr(system, "platform", types.SimpleNamespace(system=lambda: reported))
    assert system.get_os_name() == reported


def test_get_os_name_on_this_host_is_linux():
    assert system.get_os_name() == "Linux"


@pytest.mark.parametrize(
    "environment, expected",
    [
        ({"LOGNAME": "alice", "USER": "bob", "LNAME": "carol", "USERNAME": "dave"}, "alice"),
        ({"USER": "bob", "USERNAME": "dave"}, "bob"),
        ({"LOGNAME": "", "LNAME": "carol", "USERNAME": "dave"}, "carol"),
        ({"USERNAME": "dave"}, "dave"),
        ({}, pwd.getpwuid(os.getuid()).pw_name),
    ],
)
def test_get_os_user_name_prefers_the_environment_then_the_account_database(
    monkeypatch, environment, expected
):
    for name in ("LOGNAME", "USER", "LNAME", "USERNAME"):
        monkeypatch.delenv(name, raising=False)
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    assert system.get_os_user_name() == expected


def test_get_home_path_follows_home_then_the_account_database(monkeypatch, tmp_path):
    monkeypatch.setenv("HOME", str(tmp_path))
    assert system.get_home_path() == str(tmp_path)

    monkeypatch.delenv("HOME")
    assert system.get_home_path() == pwd.getpwuid(os.getuid()).pw_dir

    def no_entry(uid):
        raise KeyError(uid)

    monkeypatch.setattr(pwd, "getpwuid", no_entry)
    assert system.get_home_path() == "~"


@pytest.mark.parametrize(
    "maxsize, expected",
    [(2**63 - 1, True), (2**31 - 1, False), (2**32, False), (2**32 + 1, True)],
)
def test_is_64bits_compares_the_largest_index_with_two_to_the_32nd(monkeypatch, maxsize, expected):
    monkeypatch.setattr(system, "sys", types.SimpleNamespace(maxsize=maxsize))
    assert system.is_64bits() is expected


@pytest.mark.parametrize(
    "parts, expected",
    [
        (("one",), "one"),
        (("one", "two", "three"), "one/two/three"),
        (("one", "/two"), "/two"),
        (("one/", "two"), "one/two"),
        (("one", ""), "one/"),
        (("/data", "..", "x//y", "."), "/data/../x//y/."),
    ],
)
def test_join_paths_joins_like_the_host(parts, expected):
    assert system.join_paths(*parts) == expected


@pytest.mark.parametrize(
    "call",
    [
        lambda: system.join_paths(),
        lambda: system.join_paths("one", paths="two"),
        lambda: system.join_paths("one", b"two"),
        lambda: system.join_paths("one", 2),
    ],
    ids=["no part", "keyword", "text and bytes", "number"],
)
def test_join_paths_refuses_bad_arguments(call):
    with pytest.raises(TypeError):
        call()


def test_get_absolute_path_normalises_without_resolving_links(monkeypatch, tmp_path):
    real = tmp_path / "real"
    real.mkdir()
    (tmp_path / "link").symlink_to(real)
    monkeypatch.chdir(tmp_path)
    cwd = os.getcwd()
    assert system.get_absolute_path("") == cwd
    assert system.get_absolute_path("link/./missing//deeper/../leaf/") == f"{cwd}/link/missing/leaf"
    assert system.get_absolute_path(relative_path="/a/b/../c") == "/a/c"


@pytest.mark.parametrize(
    "url, expected",
    [
        ("https://host.test/datasets/images.zip?token=1#part", "images.zip"),
        ("https://host.test/datasets/;v=2/images.zip;type=a", "images.zip"),
        ("https://host.test/datasets/", ""),
        ("https://host.test", ""),
        ("https://host.test/my%20file.txt", "my%20file.txt"),
        ("folder/file.tar.gz", "file.tar.gz"),
    ],
)
def test_get_filename_from_url_takes_the_last_path_segment(url, expected):
    assert system.get_filename_from_url(url) == expected
