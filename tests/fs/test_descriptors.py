"""The file layer's descriptor owner and read loop (descriptors.hpp)."""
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
