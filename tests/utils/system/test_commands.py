import asyncio
import subprocess
import sys

import pytest

from fakes.system_programs import FakeProgram, RecordingOs, put_first_on_path
from zimra.__internal.utils import system

# A value that a shell would split at the blank and end at the semicolon,
# running the rest as a command of its own.
HOSTILE = "my folder;touch pwned"


@pytest.fixture
def interpreter(monkeypatch, tmp_path):
    """A stand-in for the running interpreter, in a folder whose name has a
    blank, that answers like pip would."""

    def make(status=0, stdout="pip says hello\n", stderr=""):
        fake = FakeProgram(tmp_path / "fake python", "python3", status, stdout, stderr)
        monkeypatch.setattr(sys, "executable", str(fake.path))
        return fake

    return make


@pytest.fixture
def recording_os(monkeypatch):
    recorder = RecordingOs()
    monkeypatch.setattr(system, "os", recorder)
    return recorder


@pytest.fixture
def in_tmp(monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    return tmp_path


def test_run_command_returns_the_finished_record_and_shows_nothing(capfd):
    result = system.run_command("echo visible; echo visible >&2; exit 3")
    assert result.returncode == 3
    assert result.args == "echo visible; echo visible >&2; exit 3"
    assert result.stdout is None and result.stderr is None
    assert capfd.readouterr() == ("", "")


def test_run_commands_runs_each_in_turn_past_failures(in_tmp, capfd):
    commands = ["echo one; exit 1", "echo two > second", "echo three"]
    assert system.run_commands(command for command in commands) is None
    assert (in_tmp / "second").read_text() == "two\n"
    assert capfd.readouterr().out == "one\nthree\n"
    assert system.run_commands([]) is None


@pytest.mark.parametrize(
    "os_name, priviliged, path, line",
    [
        ("Linux", True, "/opt/tool", "sudo /opt/tool"),
        ("Linux", True, f"/opt/{HOSTILE}", f"sudo '/opt/{HOSTILE}'"),
        ("Linux", False, "/opt/tool", "/opt/tool"),
        ("Linux", False, f"/opt/{HOSTILE}", f"'/opt/{HOSTILE}'"),
        ("Darwin", True, "/Applications/Tool.app", "sudo open /Applications/Tool.app"),
        ("Darwin", False, "/Applications/My Tool.app", "open '/Applications/My Tool.app'"),
        ("Darwin", False, "/tmp/it's", "open '/tmp/it'\"'\"'s'"),
        ("Windows", True, r"C:\tools\run.exe", r"C:\tools\run.exe"),
        ("Windows", False, r"C:\Program Files\run.exe", r'"C:\Program Files\run.exe"'),
        ("Windows", False, r"C:\a&b\run.exe", r'"C:\a&b\run.exe"'),
        ("Windows", False, "C:\\with blank\\", '"C:\\with blank\\\\"'),
    ],
)
def test_run_executable_file_command_lines(monkeypatch, recording_os, os_name, priviliged, path, line):
    monkeypatch.setattr(system, "get_os_name", lambda: os_name)
    assert system.run_executable_file(path, priviliged=priviliged) is None
    assert recording_os.lines == [line]


@pytest.mark.parametrize("os_name", ["FreeBSD", ""])
def test_run_executable_file_runs_nothing_on_other_systems(monkeypatch, recording_os, os_name):
    monkeypatch.setattr(system, "get_os_name", lambda: os_name)
    assert system.run_executable_file("/opt/tool", True) is None
    assert recording_os.lines == []


@pytest.mark.parametrize("path", [r'C:\evil".exe & del x', r"C:\%PATH%\run.exe", "C:\\run.exe\r\ndel x"])
def test_windows_refuses_values_its_shell_cannot_take_literally(monkeypatch, recording_os, path):
    monkeypatch.setattr(system, "get_os_name", lambda: "Windows")
    with pytest.raises(ValueError):
        system.run_executable_file(path)
    assert recording_os.lines == []


def test_run_executable_file_hands_sudo_the_path_as_one_word(monkeypatch, in_tmp):
    sudo = FakeProgram(in_tmp / "bin", "sudo")
    put_first_on_path(monkeypatch, in_tmp / "bin")
    system.run_executable_file(f"{in_tmp}/{HOSTILE}", priviliged=True)
    assert sudo.calls == [[f"{in_tmp}/{HOSTILE}"]]
    assert not (in_tmp / "pwned").exists()


def test_program_exists_searches_path_without_starting_anything(monkeypatch, tmp_path):
    program = FakeProgram(tmp_path / "bin", "zimra-test-tool")
    put_first_on_path(monkeypatch, tmp_path / "bin")
    assert system.program_exists("zimra-test-tool") is True
    assert system.program_exists(program_name="zimra-test-missing-tool") is False
    assert program.calls == []


@pytest.mark.parametrize("status", [0, 1])
def test_pip_install_frames_pip_output_with_empty_lines_and_returns_its_status(interpreter, capfd, status):
    fake = interpreter(status=status)
    options = "--force-reinstall numpy==1.26.4 --index-url https://packages.test/simple"
    assert system.pip_install(options) == status
    assert capfd.readouterr().out == "\npip says hello\n\n"
    assert fake.calls == [["-m", "pip", "install", *options.split()]]


def test_pip_install_quotes_the_interpreter(interpreter, recording_os):
    fake = interpreter()
    system.pip_install("requests")
    assert recording_os.lines == [f"'{fake.path}' -m pip install requests"]


@pytest.fixture
def shell_lines(monkeypatch):
    lines = []
    start = asyncio.create_subprocess_shell

    def recording_start(line, **options):
        lines.append(line)
        return start(line, **options)

    monkeypatch.setattr(asyncio, "create_subprocess_shell", recording_start)
    return lines


@pytest.mark.parametrize("status", [0, 2])
def test_install_packages_returns_pip_output_as_bytes(interpreter, shell_lines, in_tmp, status):
    fake = interpreter(status=status, stdout="installed\n", stderr="warning\n")
    requirements = in_tmp / HOSTILE
    pending = system.install_packages(requirements)
    assert asyncio.iscoroutine(pending)
    assert fake.calls == []  # nothing runs before the coroutine is awaited
    assert asyncio.run(pending) == (b"installed\n", b"warning\n")
    assert fake.calls == [["-m", "pip", "install", "-r", str(requirements)]]
    assert shell_lines == [f"'{fake.path}' -m pip install -r '{requirements}'"]
    assert not (in_tmp / "pwned").exists()


@pytest.mark.parametrize(
    "packages, arguments, line_end",
    [
        (["numpy==1.26.4", "pillow>=10"], ["numpy==1.26.4", "pillow>=10"], " -m pip install numpy==1.26.4 'pillow>=10'"),
        ((p for p in ["b", "a"]), ["b", "a"], " -m pip install b a"),
        ([HOSTILE], [HOSTILE], f" -m pip install '{HOSTILE}'"),
        ([], [], " -m pip install "),
    ],
    ids=["specifiers", "generator", "hostile", "empty"],
)
def test_install_package_list_passes_each_item_as_one_argument(
    interpreter, shell_lines, in_tmp, packages, arguments, line_end
):
    fake = interpreter(stdout="", stderr="")
    assert asyncio.run(system.install_package_list(packages)) == (b"", b"")
    assert fake.calls == [["-m", "pip", "install", *arguments]]
    assert shell_lines == [f"'{fake.path}'{line_end}"]
    assert not (in_tmp / "pwned").exists()


def test_install_package_list_refuses_an_item_that_is_not_text(interpreter):
    fake = interpreter()
    with pytest.raises(TypeError):
        asyncio.run(system.install_package_list(["numpy", 3]))
    assert fake.calls == []


def test_both_installs_run_together_on_one_loop(interpreter, tmp_path):
    interpreter(stdout="done\n")

    async def both():
        return await asyncio.gather(
            system.install_packages(tmp_path / "requirements.txt"),
            system.install_package_list(packages=["requests"]),
        )

    assert asyncio.run(both()) == [(b"done\n", b""), (b"done\n", b"")]


def test_uninstall_packages_checks_pip_exit_status(interpreter, tmp_path):
    requirements = str(tmp_path / HOSTILE)
    fake = interpreter(status=0)
    assert system.uninstall_packages(requirements) is None
    assert fake.calls == [["-m", "pip", "uninstall", "-r", requirements, "-y"]]

    fake = interpreter(status=4)
    with pytest.raises(subprocess.CalledProcessError) as failure:
        system.uninstall_packages(requirements_path=requirements)
    assert failure.value.returncode == 4
    assert failure.value.cmd == [str(fake.path), "-m", "pip", "uninstall", "-r", requirements, "-y"]
