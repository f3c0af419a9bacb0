"""Stand-ins for the programs that the host system utilities start.

A `FakeProgram` is a small shell script in a test's temporary folder that
records every argument list it is started with, writes fixed text to its
output streams and exits with a fixed status. Put its folder first on PATH
(or use its path as the interpreter) and read `calls` afterwards.
"""

import os
import shlex
import stat

# Arguments are written NUL-terminated, each start is closed by a record
# separator, so blanks, quotes and line breaks in arguments survive.
_RECORD_END = "\x1e"


class FakeProgram:
    def __init__(self, folder, name, status=0, stdout="", stderr=""):
        folder.mkdir(parents=True, exist_ok=True)
        self.path = folder / name
        self.log = folder / (name + ".calls")
        self.path.write_text(
            "#!/bin/sh\n"
            f"printf '%s\\0' \"$@\" >> {shlex.quote(str(self.log))}\n"
            f"printf '\\036' >> {shlex.quote(str(self.log))}\n"
            f"printf '%s' {shlex.quote(stdout)}\n"
            f"printf '%s' {shlex.quote(stderr)} >&2\n"
            f"exit {int(status)}\n"
        )
        self.path.chmod(self.path.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)

    @property
    def calls(self):
        """The argument lists of every start, oldest first."""
        if not self.log.exists():
            return []
        records = self.log.read_bytes().decode().split(_RECORD_END)[:-1]
        return [record.split("\0")[:-1] for record in records]


def put_first_on_path(monkeypatch, folder):
    monkeypatch.setenv("PATH", f"{folder}{os.pathsep}{os.environ.get('PATH', '')}")


class RecordingOs:
    """The `os` module, except that `system` records its command line and
    runs nothing."""

    def __init__(self, status=0):
        self.lines = []
        self.status = status

    def system(self, line):
        self.lines.append(line)
        return self.status

    def __getattr__(self, name):
        return getattr(os, name)
