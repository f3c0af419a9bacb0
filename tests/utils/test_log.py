import ast
import importlib
import os
import pty
import select
import subprocess
import sys
import textwrap
import time as real_time

import pytest
from fakes.processes import package_root

log_module = importlib.import_module("zimra.__internal.utils.log")

BRIGHT = "\x1b[1m"
CYAN = "\x1b[36m"
RED = "\x1b[31m"
GREEN = "\x1b[32m"
YELLOW = "\x1b[33m"
MAGENTA = "\x1b[35m"
DEFAULT_FG = "\x1b[39m"
RESET = "\x1b[0m"
TICK = "\u2713"
STAMP = "2024-03-05 07:08:09"

PLAIN = BRIGHT + CYAN + "[zimra]" + RESET + " "
ERROR = BRIGHT + CYAN + "[zimra] " + RED + "ERROR:" + RESET + " "
DATED = "[" + STAMP + "]" + BRIGHT + CYAN + " [zimra]" + RESET + " "
DATED_ERROR = "[" + STAMP + "]" + BRIGHT + CYAN + " [zimra] " + RED + "ERROR:" + RESET + " "

SRC = package_root()


class Console:
    """Stands in for sys.stdout: keeps every write and every flush, in order."""

    def __init__(self):
        self.events = []

    def write(self, text):
        self.events.append(("write", text))
        return len(text)

    def flush(self):
        self.events.append(("flush",))

    def isatty(self):
        return False

    @property
    def closed(self):
        return False

    @property
    def text(self):
        return "".join(event[1] for event in self.events if event[0] == "write")

    def lines(self):
        return self.text.splitlines(keepends=True)


class FakeTime:
    def __init__(self, stamp):
        self.stamp = stamp
        self.formats = []

    def strftime(self, *args):
        self.formats.append(args)
        return self.stamp


class FakeSystem:
    def __init__(self, name):
        self.name = name

    def get_os_name(self):
        return self.name


class Captured:
    """What reached the captured standard output so far."""

    def __init__(self, capsys):
        self._capsys = capsys
        self._seen = ""

    @property
    def text(self):
        self._seen += self._capsys.readouterr().out
        return self._seen

    def lines(self):
        return self.text.splitlines(keepends=True)


@pytest.fixture
def console(capsys):
    return Captured(capsys)


@pytest.fixture
def clock(monkeypatch):
    fake = FakeTime(STAMP)
    monkeypatch.setattr(log_module, "time", fake)
    return fake


@pytest.fixture
def log(monkeypatch, clock):
    monkeypatch.setattr(log_module, "enabled", True)
    monkeypatch.setattr(log_module, "from_remote", False)
    monkeypatch.setattr(log_module, "system", FakeSystem("Linux"))
    return log_module


class Formatted:
    """Shows that items go through format(), not str()."""

    def __format__(self, spec):
        assert spec == ""
        return "formatted"

    def __str__(self):
        return "by str"


@pytest.mark.parametrize(
    "os_name, call, expected",
    [
        ("Linux", lambda log: log.info("hello"), PLAIN + "hello"),
        ("Linux", lambda log: log.info("hello", start="\n"), "\n" + PLAIN + "hello"),
        ("Linux", lambda log: log.info(text="hi", start="\n\n"), "\n\n" + PLAIN + "hi"),
        ("Linux", lambda log: log.info(42, 7), "7" + PLAIN + "42"),
        ("Linux", lambda log: log.info(Formatted()), PLAIN + "formatted"),
        ("Linux", lambda log: log.error("boom"), ERROR + "boom"),
        ("Linux", lambda log: log.error(ValueError("bad value"), "\n"), "\n" + ERROR + "bad value"),
        ("Linux", lambda log: log.dated("tick"), DATED + "tick"),
        ("Linux", lambda log: log.dated("tick", start="\n"), "\n" + DATED + "tick"),
        ("Linux", lambda log: log.dated_error("down"), DATED_ERROR + "down"),
        ("Linux", lambda log: log.dated_error(3.5, 1), "1" + DATED_ERROR + "3.5"),
        ("Linux", lambda log: log.custom("[train]", "epoch 1"),
         BRIGHT + YELLOW + "[train]" + DEFAULT_FG + " epoch 1" + RESET),
        ("Linux", lambda log: log.custom("L", "t", "\n", "magenta", "green"),
         "\n" + BRIGHT + MAGENTA + "L" + GREEN + " t" + RESET),
        ("Linux", lambda log: log.custom(label=1, text=2, label_color="", text_color="red"),
         BRIGHT + DEFAULT_FG + "1" + RED + " 2" + RESET),
        ("Linux", lambda log: log.success("saved"), PLAIN + "saved " + GREEN + TICK + RESET),
        ("Darwin", lambda log: log.success("saved"), PLAIN + "saved " + GREEN + TICK + RESET),
        ("Windows", lambda log: log.success("saved"), PLAIN + "saved "),
    ],
)
def test_each_line_kind_is_written_exactly_and_flushed(log, console, monkeypatch,
                                                       os_name, call, expected):
    monkeypatch.setattr(log, "system", FakeSystem(os_name))
    assert call(log) is None
    assert console.text == expected + "\n"


def test_each_line_is_one_print_to_the_stdout_of_the_moment_then_flushed(log, monkeypatch):
    # Set here, not in a fixture: the test runner re-installs its own capture
    # between fixture set-up and the test body.
    stream = Console()
    monkeypatch.setattr(sys, "stdout", stream)
    log.info("a")
    log.error("b")
    log.dated("c")
    log.dated_error("d")
    log.custom("L", "e")
    log.success("f")
    writes = [event for event in stream.events if event[0] == "write"]
    assert len(writes) == 12 and all(end == ("write", "\n") for end in writes[1::2])
    assert [event[0] for event in stream.events] == ["write", "write", "flush"] * 6


def test_time_stamp_is_local_time_in_the_fixed_format(log, console, clock):
    log.dated("a")
    log.dated_error("b")
    assert clock.formats == [("%Y-%m-%d %H:%M:%S",)] * 2


def test_real_clock_stamps_the_current_local_time(console):
    before = real_time.strftime("%Y-%m-%d %H:%M:%S")
    log_module.dated("now")
    after = real_time.strftime("%Y-%m-%d %H:%M:%S")
    stamp = console.text[1:20]
    assert console.text[0] == "[" and console.text[20] == "]"
    assert before <= stamp <= after


LINE_CALLS = {
    "info": lambda log: log.info("m", start="\n"),
    "success": lambda log: log.success("m"),
    "error": lambda log: log.error("m", start="\n"),
    "dated": lambda log: log.dated("m", start="\n"),
    "dated_error": lambda log: log.dated_error("m", start="\n"),
    "custom": lambda log: log.custom("L", "m"),
}

CUSTOM = BRIGHT + YELLOW + "L" + DEFAULT_FG + " m" + RESET + "\n"
SUCCESS_TAIL = "m " + GREEN + TICK + RESET + "\n"

# enabled, from_remote -> what each function writes
SWITCH_TABLE = [
    (True, False, {"info": "\n" + PLAIN + "m\n", "success": PLAIN + SUCCESS_TAIL,
                   "error": "\n" + ERROR + "m\n"}),
    (False, False, {"info": "", "success": "", "error": "\n" + ERROR + "m\n"}),
    (True, True, {"info": "\n" + DATED + "m\n", "success": DATED + SUCCESS_TAIL,
                  "error": "\n" + DATED_ERROR + "m\n"}),
    (False, True, {"info": "", "success": "", "error": "\n" + DATED_ERROR + "m\n"}),
    # Any value is tested for truth at the moment of the call.
    (0, "remote", {"info": "", "success": "", "error": "\n" + DATED_ERROR + "m\n"}),
    ("yes", None, {"info": "\n" + PLAIN + "m\n", "success": PLAIN + SUCCESS_TAIL,
                   "error": "\n" + ERROR + "m\n"}),
]


@pytest.mark.parametrize("enabled, from_remote, expected", SWITCH_TABLE)
@pytest.mark.parametrize("name", sorted(LINE_CALLS))
def test_switches_decide_what_each_function_writes(log, console, monkeypatch,
                                                   enabled, from_remote, expected, name):
    unaffected = {"dated": "\n" + DATED + "m\n", "dated_error": "\n" + DATED_ERROR + "m\n",
                  "custom": CUSTOM}
    monkeypatch.setattr(log, "enabled", enabled)
    monkeypatch.setattr(log, "from_remote", from_remote)
    assert LINE_CALLS[name](log) is None
    assert console.text == {**unaffected, **expected}[name]


def test_enable_disable_and_remote_mode_switch_the_next_call(log, console):
    log.disable()
    assert log.enabled is False
    log.info("hidden")
    log.enable()
    assert log.enabled is True
    log.info("shown")
    marker = object()
    log.set_from_remote(marker)
    assert log.from_remote is marker
    log.info("remote")
    log.set_from_remote("")
    assert log.from_remote == ""
    log.info("local again")
    assert console.lines() == [PLAIN + "shown\n", DATED + "remote\n", PLAIN + "local again\n"]


def test_handovers_go_through_the_module_functions_of_the_moment(log, monkeypatch, console):
    calls = []
    monkeypatch.setattr(log, "dated", lambda *args, **kwargs: calls.append(("dated", args, kwargs)))
    monkeypatch.setattr(log, "dated_error",
                        lambda *args, **kwargs: calls.append(("dated_error", args, kwargs)))
    monkeypatch.setattr(log, "from_remote", True)
    assert log.info("a", start="\n") is None
    assert log.error("b") is None
    monkeypatch.setattr(log, "from_remote", False)
    monkeypatch.setattr(log, "__get_success_tick", lambda: "<tick>")
    monkeypatch.setattr(log, "info", lambda *args, **kwargs: calls.append(("info", args, kwargs)))
    assert log.success(5) is None
    assert calls == [("dated", ("a", "\n"), {}), ("dated_error", ("b", ""), {}),
                     ("info", ("5 <tick>",), {})]
    assert console.text == ""


def test_prompt_and_colour_codes_are_read_at_each_call(log, console, monkeypatch):
    class Fore:
        CYAN, RED, GREEN, RESET = "<cyan>", "<red>", "<green>", "<reset-fg>"

    class Style:
        BRIGHT, RESET_ALL = "<b>", "<r>"

    monkeypatch.setattr(log, "PROMPT", ">>")
    monkeypatch.setattr(log, "Fore", Fore)
    monkeypatch.setattr(log, "Style", Style)
    monkeypatch.setattr(log, "COLORS", {"mine": "<mine>", "": "<plain>"})
    log.info("i")
    log.error("e")
    log.dated("d")
    log.custom("L", "c", label_color="mine")
    log.success("s")
    assert console.lines() == [
        "<b><cyan>>><r> i\n",
        "<b><cyan>>> <red>ERROR:<r> e\n",
        "[" + STAMP + "]<b><cyan> >><r> d\n",
        "<b><mine>L<plain> c<r>\n",
        "<b><cyan>>><r> s <green>" + TICK + "<r>\n",
    ]


def test_success_tick_asks_the_os_at_every_call(log, monkeypatch):
    system = FakeSystem("Linux")
    monkeypatch.setattr(log, "system", system)
    tick = getattr(log, "__get_success_tick")
    assert tick() == GREEN + TICK + RESET
    system.name = "Windows"
    assert tick() == ""


@pytest.mark.parametrize(
    "label_color, text_color, missing",
    [("purple", "", "purple"), ("yellow", "purple", "purple"), ("YELLOW", "red", "YELLOW"),
     ("first", "second", "first"), (None, "", None)],
)
def test_custom_with_an_unknown_colour_raises_key_error_and_writes_nothing(
        log, console, label_color, text_color, missing):
    with pytest.raises(KeyError) as raised:
        log.custom("L", "t", label_color=label_color, text_color=text_color)
    assert raised.value.args == (missing,)
    assert console.text == ""


class Unformattable:
    def __format__(self, spec):
        raise ValueError("cannot format")


@pytest.mark.parametrize(
    "call",
    [lambda log: log.info("x", start=Unformattable()),
     lambda log: log.error(Unformattable()),
     lambda log: log.dated_error(Unformattable()),
     lambda log: log.custom(Unformattable(), "t"),
     lambda log: log.success(Unformattable())],
)
def test_a_value_that_cannot_be_formatted_fails_before_anything_is_written(log, console, call):
    with pytest.raises(ValueError, match="cannot format"):
        call(log)
    assert console.text == ""


def test_failures_of_the_os_probe_and_the_stream_reach_the_caller(log, monkeypatch):
    class BrokenSystem:
        def get_os_name(self):
            raise OSError("no os")

    class BrokenStream(Console):
        def write(self, text):
            raise OSError("stream closed")

    monkeypatch.setattr(log, "system", BrokenSystem())
    with pytest.raises(OSError, match="no os"):
        log.success("x")
    monkeypatch.setattr(sys, "stdout", BrokenStream())
    with pytest.raises(OSError, match="stream closed"):
        log.error("x")


@pytest.mark.parametrize(
    "call",
    [lambda log: log.info(),
     lambda log: log.info("a", "b", "c"),
     lambda log: log.error("a", end=""),
     lambda log: log.custom("label"),
     lambda log: log.success("a", start="\n"),
     lambda log: log.enable(True),
     lambda log: log.set_from_remote()],
)
def test_wrong_arguments_raise_type_error(log, console, call):
    with pytest.raises(TypeError):
        call(log)
    assert console.text == ""


# --- the spinner ---------------------------------------------------------------

class FakeSpinner:
    def __init__(self, *args, **kwargs):
        self.made_with = (args, kwargs)
        self.calls = []

    def __setattr__(self, name, value):
        if name == "color":
            self.calls.append(("color", value))
        object.__setattr__(self, name, value)

    def start(self):
        self.calls.append(("start",))
        return "dropped"

    def stop(self):
        self.calls.append(("stop",))
        return "dropped"

    def ok(self, *args):
        self.calls.append(("ok",) + args)
        return "dropped"


@pytest.fixture
def made(log, monkeypatch):
    spinners = []

    def factory(*args, **kwargs):
        spinners.append(FakeSpinner(*args, **kwargs))
        return spinners[-1]

    monkeypatch.setattr(log, "yaspin", factory)
    return spinners


SPINNER_TEXT = BRIGHT + CYAN + "[zimra]" + RESET + " "
REMOTE_SPINNER_TEXT = "[" + STAMP + "]" + BRIGHT + CYAN + " [zimra] " + RESET


@pytest.mark.parametrize(
    "from_remote, enabled, text, expected_text",
    [(False, True, "loading model", SPINNER_TEXT + "loading model"),
     (True, True, "loading model", REMOTE_SPINNER_TEXT + "loading model"),
     ("on", False, 12, REMOTE_SPINNER_TEXT + "12"),
     (0, False, Formatted(), SPINNER_TEXT + "formatted")],
)
def test_spinner_drives_a_point_spinner_on_the_right(log, made, console, monkeypatch,
                                                     from_remote, enabled, text, expected_text):
    monkeypatch.setattr(log, "from_remote", from_remote)
    monkeypatch.setattr(log, "enabled", enabled)
    spinner = log.OSSafeSpinner(text, "never shown", "cyan")
    assert spinner.text is text and spinner.success_text == "never shown"
    assert spinner.not_in_windows is True
    (sp,) = made
    assert spinner.sp is sp
    assert sp.made_with == ((log.Spinners.point,), {"text": expected_text, "side": "right"})
    assert sp.calls == [("color", "cyan")]
    assert spinner.start() is None
    assert spinner.stop() is None
    assert spinner.ok() is None
    assert sp.calls[1:] == [("start",), ("stop",), ("ok", TICK)]
    assert console.text == ""


def test_spinner_text_is_fixed_when_the_spinner_is_made(log, made, clock, monkeypatch):
    monkeypatch.setattr(log, "from_remote", True)
    remote = log.OSSafeSpinner(text="a", success_text="b", color="red")
    monkeypatch.setattr(log, "from_remote", False)
    clock.stamp = "2030-01-01 00:00:00"
    local = log.OSSafeSpinner("a", "b", "red")
    monkeypatch.setattr(log, "from_remote", True)
    monkeypatch.setattr(log, "PROMPT", "[other]")
    remote.start()
    local.start()
    assert made[0].made_with[1]["text"] == REMOTE_SPINNER_TEXT + "a"
    assert made[1].made_with[1]["text"] == SPINNER_TEXT + "a"


@pytest.mark.parametrize(
    "enabled, from_remote, expected",
    [(True, False, [PLAIN + "installing...\n", PLAIN + "installed\n"]),
     (True, True, [DATED + "installing...\n", DATED + "installed\n"]),
     (False, False, []),
     (False, True, [])],
)
def test_on_windows_the_spinner_writes_plain_lines_through_info(log, made, console, monkeypatch,
                                                                enabled, from_remote, expected):
    monkeypatch.setattr(log, "system", FakeSystem("Windows"))
    monkeypatch.setattr(log, "enabled", enabled)
    monkeypatch.setattr(log, "from_remote", from_remote)
    # The colour is never looked at on Windows, whatever it is.
    spinner = log.OSSafeSpinner("installing", "installed", object())
    assert spinner.not_in_windows is False
    assert not hasattr(spinner, "sp")
    assert made == []
    spinner.start()
    spinner.stop()
    spinner.ok()
    assert console.lines() == expected


def test_on_windows_each_spinner_line_is_stamped_when_written(log, made, console, clock,
                                                             monkeypatch):
    monkeypatch.setattr(log, "system", FakeSystem("Windows"))
    monkeypatch.setattr(log, "from_remote", True)
    spinner = log.OSSafeSpinner(7, 8, None)
    clock.stamp = "2024-03-05 07:08:10"
    spinner.start()
    clock.stamp = "2024-03-05 07:09:00"
    spinner.ok()
    assert console.lines() == ["[2024-03-05 07:08:10]" + BRIGHT + CYAN + " [zimra]" + RESET + " 7...\n",
                               "[2024-03-05 07:09:00]" + BRIGHT + CYAN + " [zimra]" + RESET + " 8\n"]


@pytest.mark.filterwarnings("ignore:color, on_color and attrs")
def test_spinner_failures_reach_the_caller(log):
    with pytest.raises(ValueError):
        log.OSSafeSpinner("a", "b", "no-such-colour")
    with pytest.raises(TypeError):
        log.OSSafeSpinner("a", "b")


@pytest.mark.filterwarnings("ignore:color, on_color and attrs")
def test_real_spinner_on_captured_output_ends_with_the_tick(log, console, monkeypatch):
    spinner = log.OSSafeSpinner("waiting", "done", "green")
    spinner.start()
    spinner.ok()
    assert console.text.endswith("\r" + SPINNER_TEXT + "waiting " + TICK + "\n")

    stopped = Console()
    monkeypatch.setattr(sys, "stdout", stopped)
    spinner = log.OSSafeSpinner("waiting", "done", "green")
    spinner.start()
    spinner.stop()
    assert TICK not in stopped.text
    assert stopped.text.endswith("\r")


# --- import in a fresh interpreter ----------------------------------------------

def run_python(code, in_terminal):
    """Runs `code` in a fresh interpreter; stdout is a pipe or a pseudo-terminal."""
    env = dict(os.environ, PYTHONPATH=SRC + os.pathsep + os.environ.get("PYTHONPATH", ""),
               PYTHONIOENCODING="utf-8", TERM="xterm", COLUMNS="120")
    args = [sys.executable, "-c", textwrap.dedent(code)]
    if not in_terminal:
        done = subprocess.run(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=60)
        assert done.returncode == 0, done.stderr.decode()
        return done.stdout
    master, slave = pty.openpty()
    try:
        child = subprocess.Popen(args, env=env, stdout=slave, stderr=subprocess.PIPE)
        os.close(slave)
        output = b""
        deadline = real_time.monotonic() + 60
        while real_time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 1)
            if not ready:
                if child.poll() is not None:
                    break
                continue
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the terminal closes when the child exits
                break
            if not chunk:
                break
            output += chunk
        assert child.wait(timeout=60) == 0, child.stderr.read().decode()
        child.stderr.close()
        return output.replace(b"\r\n", b"\n")
    finally:
        os.close(master)


LINES_SCRIPT = """
    import zimra.__internal.utils.log as log
    log.info("hi")
    log.error("no", start="\\n")
"""


@pytest.mark.parametrize(
    "in_terminal, expected",
    # On a terminal the codes stay; colour set-up also resets the style at exit.
    [(True, (PLAIN + "hi\n\n" + ERROR + "no\n" + RESET).encode()),
     # Off a terminal the colour set-up done at import strips every code.
     (False, b"[zimra] hi\n\n[zimra] ERROR: no\n")],
)
def test_import_sets_up_colours_for_the_console(in_terminal, expected):
    assert run_python(LINES_SCRIPT, in_terminal) == expected


def test_import_binds_the_module_state():
    out = run_python("""
        import zimra.__internal.utils.log as log
        import colorama, time, yaspin, yaspin.spinners, zimra.__internal.utils.system as system
        assert log.enabled is True and log.from_remote is False
        assert log.PROMPT == "[zimra]"
        assert log.init is colorama.init and log.Fore is colorama.Fore
        assert log.Style is colorama.Style and log.system is system and log.time is time
        assert log.yaspin is yaspin.yaspin and log.Spinners is yaspin.spinners.Spinners
        print(repr(list(log.COLORS.items())))
    """, in_terminal=False)
    assert ast.literal_eval(out.decode()) == [("", DEFAULT_FG), ("white", "\x1b[37m"), ("yellow", YELLOW),
                         ("cyan", CYAN), ("blue", "\x1b[34m"), ("green", GREEN), ("red", RED),
                         ("magenta", MAGENTA)]


def test_real_spinner_in_a_terminal_shows_the_line_and_the_tick():
    out = run_python("""
        import zimra.__internal.utils.log as log
        spinner = log.OSSafeSpinner("working", "done", "green")
        spinner.start()
        spinner.ok()
    """, in_terminal=True).decode()
    # The frames and the final line are the spinner package's drawing; what
    # is ours is the coloured prompt line beside them and the bare tick.
    head, _, final = out.rpartition(PLAIN + "working ")
    assert head
    assert TICK in final and final.endswith("\n" + RESET)
