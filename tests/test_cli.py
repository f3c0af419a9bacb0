import asyncio
import os
import re
import sys
import types

import pytest

from fakes import databases, dataset_translator
from fakes.accounts import log_in
from fakes.datasets import earlier_output, tree
from fakes.platform import FakePlatform, Reply
from zimra.__internal import outcome
from zimra.__internal.connectors import config
from zimra.__internal.data import config as data_config
from zimra.__internal.data.persistance import accounts
from zimra.__internal.utils import system
from zimra.__internal.utils.io import operations as io_operations

pytestmark = pytest.mark.usefixtures("default_loop")

COMMANDS = ["setup", "login", "logout", "install", "remove", "ls", "ps", "kill", "connect",
            "unregister", "set-project", "translate"]
HANDLERS = {"setup": "setup", "login": "login", "logout": "logout", "install": "install_algorithm",
            "remove": "remove_algorithm", "ls": "list_", "ps": "list_running_algorithms",
            "kill": "kill_algorithm", "connect": "connect", "unregister": "unregister",
            "set-project": "set_project", "translate": "translate"}
# The smallest command line of each command.
MINIMAL = {"setup": ["setup", "-v", "v1.0"], "translate": ["translate", "-i", "in", "-o", "out", "-f", "yolov8"]}


@pytest.fixture(scope="module")
def cli():
    from zimra.__internal import cli as module

    yield module
    # Importing the command line silences warnings for the whole process.
    module.shutup.jk()


@pytest.fixture
def platform(home, monkeypatch):
    """A platform that lets every command through, and a computer set up."""
    with FakePlatform() as running:
        monkeypatch.setitem(config.__dict__, "API_BASE_URL", running.url)
        monkeypatch.setitem(config.__dict__, "VERSION", running.versions["api"])
        os.makedirs(data_config.get_system_folder_path())
        yield running


@pytest.fixture
def run(cli, monkeypatch):
    """Runs `zimra <argv>` in this process; returns the exit status it earns."""
    def run(*argv):
        monkeypatch.setattr(sys, "argv", ["zimra", *argv])
        outcome.reset()
        assert cli.main() is None
        return outcome.status
    return run


@pytest.fixture
def handlers(cli, monkeypatch):
    """Replaces every handler by a recorder of the namespaces it gets."""
    calls = []
    for command, name in HANDLERS.items():
        monkeypatch.setattr(cli, name, lambda args, command=command: calls.append((command, args)))
    return calls


def controller(monkeypatch, name, *functions):
    """A controller module whose functions record (function, arguments)."""
    module = types.ModuleType(name)
    module.calls = []
    for function in functions:
        setattr(module, function, lambda *args, function=function: module.calls.append((function, args)))
    monkeypatch.setitem(sys.modules, name, module)
    return module


def plain(text):
    """Console text without its colour codes."""
    return re.sub("\x1b\\[[0-9;]*m", "", text)


def gate_requests(platform):
    return platform.requests_to("GET", "/versions/")


# -- help screen ------------------------------------------------------------

@pytest.mark.parametrize("argv", [[], ["-h"], ["--help"], ["-h", "login"],
                                  ["--help", "translate", "-i", "a", "-o", "b", "-f", "c"]])
def test_the_help_screen_runs_no_command_and_asks_the_platform_nothing(run, platform, handlers,
                                                                       capsys, argv):
    assert run(*argv) == 0
    out = plain(capsys.readouterr().out)
    assert out.startswith("\n Zimra CLI\n\n")
    headings = [line for line in out.splitlines() if line.startswith(" \u25cb ")]
    assert headings == [f" \u25cb {command.upper()}:" for command in COMMANDS]
    assert handlers == [] and platform.requests == []


def blocks(out):
    """The help screen's blocks by command: the lines after each heading."""
    found, current = {}, None
    assert out.endswith("\n")
    for line in out[:-1].split("\n"):
        if line.startswith(" \u25cb "):
            current = found.setdefault(line[3:-1].lower(), [])
        elif current is not None:
            current.append(line)
    return found


def test_each_block_relays_the_commands_own_help_as_bullets_and_indented_lines(run, platform, capsys):
    run()
    found = blocks(plain(capsys.readouterr().out))
    for command, lines in found.items():
        assert lines[-3:] == ["        ", "", ""], command
        for at, line in enumerate(lines[:-3]):
            if ":" in line:
                assert line.startswith("    \u2022 ") and lines[at - 1] == lines[at + 1] == "", command
            else:
                assert line == "" or line.startswith("        "), command
        # Every line of the command's own help is there, in its order.
        with pytest.raises(SystemExit):
            run(command, "-h")
        own = [line for line in capsys.readouterr().out.split("\n") if line.strip()]
        shown = [line[6:] if line.startswith("    \u2022 ") else line[8:] for line in lines if line.strip()]
        assert shown == own, command
    assert len(found["logout"]) == 11  # the worked example: twelve lines with the heading
    # No argument is limited to fixed choices: "ls" shows its argument's name.
    assert "    \u2022 usage: zimra ls [-h] [--project-key PROJECT_KEY] [entity]" in found["ls"]
    assert "{" not in "\n".join(sum(found.values(), []))
    setup = "\n".join(found["setup"]) + "\n".join(found["translate"])
    for text in ("zimra api version", "zimra AI subfield", "input dataset folder path",
                 "output dataset folder path", "target dataset format"):
        assert text in setup
    assert "actions" not in "\n".join(sum(found.values(), []))


# -- command table ----------------------------------------------------------

@pytest.mark.parametrize("argv, command, attributes", [
    (["setup", "-v", "2.1"], "setup", {"version": "2.1", "subfield": None}),
    (["setup", "--version", "2", "-s", "ocr"], "setup", {"version": "2", "subfield": "ocr"}),
    (["login", "-u", "ada", "-p", "pw", "-t", "tok"], "login", {"username": "ada", "password": "pw", "token": "tok"}),
    (["install"], "install", {"algorithm_name": None, "version": None, "weights": None}),
    (["install", "yolo", "-w", "a", "b"], "install", {"algorithm_name": "yolo", "weights": ["a", "b"]}),
    (["install", "yolo", "-v"], "install", {"version": None}),
    (["install", "yolo", "--version", "3"], "install", {"version": "3"}),
    (["remove", "yolo"], "remove", {"algorithm_name": "yolo"}),
    (["ls", "machines", "--project-key", "k1"], "ls", {"entity": "machines", "project_key": "k1"}),
    (["ls", "machine"], "ls", {"entity": "machine", "project_key": None}),
    (["ls", "foo"], "ls", {"entity": "foo"}),
    (["kill"], "kill", {"algorithm_id": None}),
    (["connect"], "connect", {"project_key": None, "uuid": None}),
    (["connect", "--project-key", "k", "--uuid", "u"], "connect", {"project_key": "k", "uuid": "u"}),
    (["unregister"], "unregister", {"machine_uuid": None}),
    (["set-project"], "set-project", {"project_key": None}),
    (["translate", "-i", "a", "--output", "b", "-f", "yolov8"], "translate",
     {"input": "a", "output": "b", "format": "yolov8"}),
])
def test_each_command_line_reaches_its_handler_once_with_its_options(run, platform, handlers, argv,
                                                                     command, attributes):
    assert run(*argv) == 0
    [(called, args)] = handlers
    assert called == command and args.action == argv[0] and args.help is False
    for name, value in attributes.items():
        assert getattr(args, name) == value, name


@pytest.mark.parametrize("argv", [["nope"], ["setup"], ["-h", "setup"], ["translate", "-i", "a", "-o", "b"],
                                  ["logout", "--force"], ["login", "-u"]])
def test_a_command_line_the_table_refuses_ends_with_status_2_and_runs_nothing(run, platform, handlers,
                                                                              capsys, argv):
    with pytest.raises(SystemExit) as ended:
        run(*argv)
    assert ended.value.code == 2
    assert "usage:" in capsys.readouterr().err
    assert handlers == [] and platform.requests == []


@pytest.mark.parametrize("entity", ["foo", "Machines"])
def test_an_unknown_listing_is_a_usage_error_naming_the_listings(run, platform, controllers, capsys, entity):
    with pytest.raises(SystemExit) as ended:
        run("ls", entity)
    assert ended.value.code == 2
    captured = capsys.readouterr()
    assert captured.out == ""
    assert captured.err.splitlines() == [
        "usage: zimra ls [-h] [--project-key PROJECT_KEY] [entity]",
        f"zimra ls: error: argument entity: invalid choice: '{entity}' (choose from 'machine', 'machines')"]
    assert [found.calls for found in controllers.values()] == [[], [], []]


def test_help_after_a_command_name_is_that_commands_help(run, platform, handlers, capsys):
    with pytest.raises(SystemExit) as ended:
        run("translate", "-h")
    assert ended.value.code == 0
    out = plain(capsys.readouterr().out)
    assert "input dataset folder path" in out and "Zimra CLI" not in out
    assert handlers == [] and platform.requests == []


# -- version gate -----------------------------------------------------------

INCORRECT = "this package was installed incorrectly, or you are using a deprecated version of our API."
MAINTENANCE = ("we are currently upgrading Zimra to its latest version.", "please contact us at support@zimra.ai.")
PACKAGE = ["there is a new version of the zimra-ai package available. Please, update it first:", "",
           "1. pip install zimra-ai==2.0.0 --force-reinstall", "2. zimra setup --version 9.9", "3. zimra login", ""]
API = ["there is a new version of our API available. Please, update it first:", "",
       "1. zimra setup --version 9.9", "2. zimra login", ""]
SAME = {"on_maintenance": False, "python_package": "1.0.0", "api": "v1.0"}


@pytest.mark.parametrize("reply, expected", [
    (Reply(503, {"on_maintenance": True}), INCORRECT),
    (Reply(200, dict(SAME, on_maintenance=True, python_package="2.0.0", api="9.9")), MAINTENANCE),
    (Reply(200, dict(SAME, on_maintenance=1)), MAINTENANCE),
    (Reply(200, dict(SAME, python_package="2.0.0", api="9.9")), PACKAGE),
    (Reply(200, dict(SAME, python_package="0.9.0")), "1. pip install zimra-ai==0.9.0 --force-reinstall"),
    (Reply(200, dict(SAME, api="9.9")), API),
    (Reply(200, dict(SAME, api=1.0)), "1. zimra setup --version 1.0"),
    (Reply(200, {"on_maintenance": False, "python_package": "1.0.0"}), INCORRECT),
    (Reply(200, {}), INCORRECT),
    (Reply(200, [False, "1.0.0", "1.0"]), INCORRECT),
    (Reply(200, raw=b"<html>oops</html>"), INCORRECT),
])
def test_the_gate_stops_the_command_with_one_notice(run, platform, handlers, capsys, reply, expected):
    platform.script("GET", "/versions/", reply)
    assert run("logout") == 1
    out = plain(capsys.readouterr().out)
    assert handlers == []
    if isinstance(expected, list):
        lines = out.split("\n")
        assert lines[0].endswith("[zimra] " + expected[0]) and lines[1:-1] == expected[1:]
    elif isinstance(expected, tuple):
        assert all(part in out for part in expected) and "update it first" not in out
    else:
        assert expected in out and out.count("[zimra]") == 1


@pytest.mark.parametrize("command", [c for c in COMMANDS if c != "setup"])
def test_every_command_but_setup_passes_the_gate_once_before_its_handler(run, platform, handlers, command):
    assert run(*MINIMAL.get(command, [command])) == 0
    assert len(gate_requests(platform)) == 1 and [c for c, _ in handlers] == [command]


def test_setup_never_asks_the_platform(run, platform, handlers):
    platform.stop()
    assert run("setup", "-v", "v1.0") == 0
    assert [c for c, _ in handlers] == ["setup"]


# -- handlers and their controllers -----------------------------------------

ALGORITHM_OPERATIONS = "zimra.__internal.controllers.algorithm.operations"
MACHINE_OPERATIONS = "zimra.__internal.controllers.machines.operations"
MACHINE_SETUP = "zimra.__internal.controllers.machines.setup"


@pytest.fixture
def controllers(monkeypatch):
    return {
        ALGORITHM_OPERATIONS: controller(monkeypatch, ALGORITHM_OPERATIONS, "remove_algorithm",
                                         "list_installed", "list_running", "kill_algorithm"),
        MACHINE_OPERATIONS: controller(monkeypatch, MACHINE_OPERATIONS, "list", "list_all"),
        MACHINE_SETUP: controller(monkeypatch, MACHINE_SETUP, "connect", "unregister"),
    }


@pytest.mark.parametrize("argv, module, call", [
    (["remove", "yolo"], ALGORITHM_OPERATIONS, ("remove_algorithm", "namespace")),
    (["kill", "a1b2"], ALGORITHM_OPERATIONS, ("kill_algorithm", "namespace")),
    (["ps"], ALGORITHM_OPERATIONS, ("list_running", ())),
    (["ls"], ALGORITHM_OPERATIONS, ("list_installed", ())),
    (["ls", "machine"], MACHINE_OPERATIONS, ("list", ())),
    (["ls", "machines", "--project-key", "k"], MACHINE_OPERATIONS, ("list_all", ("k",))),
    (["ls", "machines"], MACHINE_OPERATIONS, ("list_all", (None,))),
    (["connect", "--project-key", "k"], MACHINE_SETUP, ("connect", "namespace")),
    (["unregister"], MACHINE_SETUP, ("unregister", "namespace")),
])
def test_each_handler_makes_the_one_controller_call(run, platform, controllers, capsys, argv, module, call):
    assert run(*argv) == 0
    made = [(name, found) for name, found in controllers.items() if found.calls]
    [(name, found)] = made
    [(function, args)] = found.calls
    assert (name, function) == (module, call[0])
    if call[1] == "namespace":
        [namespace] = args
        assert namespace.action == argv[0] and callable(namespace.func)
    else:
        assert args == call[1]


@pytest.mark.parametrize("kind", databases.KINDS)
@pytest.mark.parametrize("argv", [["ls"], ["ls", "machine"], ["logout"], ["login", "-u", "ada", "-p", "pw"],
                                  ["set-project", "p-1"], ["remove", "yolo"]])
def test_a_damaged_database_is_one_line_naming_it_and_the_way_out(run, platform, capsys, kind, argv):
    path = data_config.get_database_path()
    content = databases.damage(path, kind)
    assert run(*argv) == 1
    # Login reports after a line break, as after its prompts.
    assert plain(capsys.readouterr().out).lstrip("\n") == (
        f"[zimra] ERROR: the local database {path} is damaged: run `zimra setup` to keep it aside and "
        f"start a new one (you will need to log in again)\n")
    with open(path, "rb") as file:
        assert file.read() == content


@pytest.mark.parametrize("argv", [["ps"], ["kill", "a1b2"]])
def test_without_a_container_engine_ps_and_kill_name_the_socket_they_tried(run, platform, monkeypatch,
                                                                           socket_folder, capsys, argv):
    socket = f"unix://{socket_folder}/no-engine.sock"
    monkeypatch.setenv("DOCKER_HOST", socket)
    assert run(*argv) == 1
    assert plain(capsys.readouterr().out) == (f"[zimra] ERROR: the container engine is not reachable at {socket} "
                                              f"(No such file or directory)\n")


def test_a_command_before_setup_is_refused_with_the_setup_hint(run, platform, controllers, capsys):
    os.rmdir(data_config.get_system_folder_path())
    assert run("ls") == 1
    assert "please run the zimra setup before running this command" in plain(capsys.readouterr().out)
    assert controllers[ALGORITHM_OPERATIONS].calls == []


@pytest.mark.parametrize("failure, status, line", [
    (RuntimeError("engine unreachable"), 1, "ERROR: engine unreachable"),
    (KeyError("uuid"), 1, "ERROR: 'uuid'"),
    # A connection's broken pipe, while the output still has its reader.
    (BrokenPipeError(32, "Broken pipe"), 1, "ERROR: [Errno 32] Broken pipe"),
    (KeyboardInterrupt(), 130, "command cancelled"),
])
def test_what_escapes_a_handler_is_one_line_and_an_exit_status(run, platform, monkeypatch, capsys,
                                                               failure, status, line):
    def fail(*args):
        raise failure
    module = controller(monkeypatch, ALGORITHM_OPERATIONS)
    module.remove_algorithm = fail
    assert run("remove", "yolo") == status
    out = plain(capsys.readouterr().out)
    assert line in out and "Traceback" not in out


# -- account commands -------------------------------------------------------

@pytest.fixture
def prompts(monkeypatch):
    """Scripted answers to prompts; an exception class as answer is raised."""
    asked, answers = [], []

    def get_console_input(label, type_="text"):
        asked.append((label, type_))
        answer = answers.pop(0)
        if isinstance(answer, type) and issubclass(answer, BaseException):
            raise answer()
        return answer
    monkeypatch.setattr(io_operations, "get_console_input", get_console_input)
    return types.SimpleNamespace(asked=asked, answers=answers)


@pytest.mark.parametrize("argv, answers, asked, logs_in", [
    (["-u", "ada", "-t", "given"], [], [], False),
    (["-t", "ignored"], ["ada", "secret"], [("username", "text"), ("password", "password")], True),
    (["-u", "ada", "-p", "secret"], [], [], True),
    (["-u", "ada"], ["secret"], [("password", "password")], True),
])
def test_login_prompts_for_what_is_missing_and_stores_the_token(run, platform, prompts, capsys, argv,
                                                                answers, asked, logs_in):
    prompts.answers.extend(answers)
    assert run("login", *argv) == 0
    assert prompts.asked == asked
    assert len(platform.requests_to("POST", "/auth/login/")) == (1 if logs_in else 0)
    assert accounts.get().token == (platform.token if logs_in else "given")
    out = plain(capsys.readouterr().out)
    assert out == "\n Zimra CLI\n\n\n[zimra] login succeeded\n"


def test_a_refused_login_is_one_error_line_and_stores_nothing(run, platform, prompts, capsys):
    assert run("login", "-u", "ada", "-p", "wrong") == 1
    # The report keeps a blank line after the title.
    assert plain(capsys.readouterr().out) == "\n Zimra CLI\n\n\n[zimra] ERROR: invalid username or password\n"
    assert accounts.get() is None


def test_ctrl_c_at_the_password_prompt_cancels_the_login(run, platform, prompts, capsys):
    prompts.answers.extend(["ada", KeyboardInterrupt])
    assert run("login") == 130
    assert plain(capsys.readouterr().out).endswith("\n\n[zimra] login cancelled\n")
    assert accounts.get() is None


def test_login_while_logged_in_asks_to_log_out_first(run, platform, prompts, capsys):
    log_in("old")
    assert run("login", "-u", "ada", "-p", "secret") == 1
    out = plain(capsys.readouterr().out)
    assert "please logout before logging in again" in out and "Zimra CLI" not in out
    assert accounts.get().token == "old"


def test_logout_and_set_project(run, platform, capsys):
    log_in(platform.token)
    assert run("set-project", "p-1") == 0
    assert accounts.get().project_key == "p-1"
    assert run("logout") == 0
    assert accounts.get() is None
    out = plain(capsys.readouterr().out)
    assert "project added successfully" in out and "credentials removed" in out


@pytest.mark.parametrize("argv, status, project_key, line", [
    (["p-2"], 0, "p-2", "[zimra] project added successfully"),
    ([" p-2"], 0, " p-2", "[zimra] project added successfully"),
    ([], 0, None, "[zimra] chosen project cleared: no project is chosen now"),
    ([""], 1, "p-1", "[zimra] ERROR: the project key is empty: give the key of a project, or no key "
                     "to clear the chosen project"),
    (["  \t"], 1, "p-1", "[zimra] ERROR: the project key is empty: give the key of a project, or no "
                        "key to clear the chosen project"),
])
def test_set_project_says_what_it_did_and_refuses_an_empty_key(run, platform, capsys, argv, status,
                                                              project_key, line):
    log_in(platform.token, project_key="p-1")
    assert run("set-project", *argv) == status
    assert accounts.get().project_key == project_key
    assert plain(capsys.readouterr().out).strip("\n").splitlines() == [line]


# -- setup ------------------------------------------------------------------

@pytest.mark.parametrize("argv, answers, subfield", [
    (["-s", "ocr"], [], "ocr"),
    (["-s", "anything"], [], "anything"),
    ([], ["1"], "object-detection"),
    ([], ["2"], "ocr"),
    ([], ["3"], None),
    ([], [""], None),
    ([], ["1 "], None),
])
def test_setup_settles_the_subfield_then_runs_the_setup(run, cli, home, monkeypatch, prompts, capsys,
                                                       argv, answers, subfield):
    ran = []
    monkeypatch.setattr(cli.common_setup_controller, "run", ran.append)
    prompts.answers.extend(answers)
    status = run("setup", "-v", "v1.0", *argv)
    out = plain(capsys.readouterr().out)
    assert ("please, select one of the following AI subfields" in out) == bool(answers)
    if subfield is None:
        assert status == 1 and ran == []
        assert "ERROR: invalid choice, please run the setup command again." in out
    else:
        assert status == 0 and [(a.version, a.subfield) for a in ran] == [("v1.0", subfield)]
        assert out.rstrip("\n").endswith(f"setting up {subfield} subfield...")


@pytest.mark.parametrize("version", ["banana", "v1/../../evil?x=", "1.0"])
def test_setup_refuses_a_version_that_is_not_v_and_a_number_before_asking_anything(run, home, prompts, capsys,
                                                                                  version):
    assert run("setup", "--version", version) == 1
    assert plain(capsys.readouterr().out) == (f"[zimra] ERROR: not an API version: {version!r} (an API version "
                                              f"is v and a number, such as v1 or v2.1)\n")
    assert prompts.asked == []
    assert not data_config.system_folder_exists()
    assert not os.path.exists(data_config.get_database_path())


@pytest.mark.parametrize("raw_code", [True, False])
def test_setup_whose_pip_fails_says_so_in_one_line_and_exits_1(run, home, prompts, monkeypatch, tmp_path, capsys,
                                                              raw_code):
    python = tmp_path / "python"
    python.write_text("#!/bin/sh\nexit 1\n")
    python.chmod(0o755)
    monkeypatch.setattr(sys, "executable", str(python))
    monkeypatch.setattr(system, "get_os_name", lambda: "Linux")
    monkeypatch.setattr(system, "using_raw_code", raw_code)
    prompts.answers.append("1")

    assert run("setup", "-v", "v1") == 1

    out = plain(capsys.readouterr().out)
    assert out.endswith("\n[zimra] setting up object-detection subfield...\n\n\n"
                        "[zimra] ERROR: pip could not install the packages of the object-detection subfield "
                        "(exit status 1): the setup is not complete, run it again\n")
    assert "done" not in out


# -- install ----------------------------------------------------------------

@pytest.mark.parametrize("argv, line", [(["yolo"], "yolo installation cancelled"),
                                        ([], "None installation cancelled")])
def test_ctrl_c_during_an_installation_prints_its_cancellation(run, platform, monkeypatch, capsys, argv, line):
    module = controller(monkeypatch, "zimra.__internal.controllers.algorithm.setup")

    async def install(args):
        await asyncio.sleep(0)
        raise KeyboardInterrupt
    module.install = install
    assert run("install", *argv) == 130
    assert plain(capsys.readouterr().out).endswith(f"\n[zimra] {line}\n")


def test_install_runs_the_installation_to_its_end(run, platform, monkeypatch):
    module = controller(monkeypatch, "zimra.__internal.controllers.algorithm.setup")
    done = []

    async def install(args):
        await asyncio.sleep(0.01)
        done.append((args.algorithm_name, args.version, args.weights))
    module.install = install
    assert run("install", "yolo", "-v", "2", "-w", "coco") == 0
    assert done == [("yolo", "2", ["coco"])]


# -- translate --------------------------------------------------------------

@pytest.fixture
def translator(monkeypatch):
    return dataset_translator.install(monkeypatch)


@pytest.fixture
def dataset(tmp_path):
    source = tmp_path / "dataset"
    for split in ("train", "test", "valid"):
        (source / split / "images").mkdir(parents=True)
        (source / split / "labels").mkdir()
        (source / split / "labels" / f"{split}-1.json").write_text("[]")
    (source / "manifest.json").write_text('{"classes": [{"name": "cat", "color": "#fff", "is_superclass": false}]}')
    return source


def test_translate_returns_once_the_translation_has_ended(run, platform, translator, dataset, tmp_path, capsys):
    target = earlier_output(tmp_path / "out", {"stale.txt": "from an earlier run"})
    assert run("translate", "-i", str(dataset), "-o", str(target), "-f", "yolo_darknet") == 0
    assert sorted(os.listdir(target)) == ["configuration.yaml", "test", "train", "valid"]
    [made] = translator.translators
    assert made.from_cli is True and made.remote is None and made.args.format == "yolo_darknet"
    assert plain(capsys.readouterr().out).count("\n") == 1  # only the translator's own line


def test_a_failed_translation_is_one_error_line_with_its_reason(run, platform, translator, tmp_path, capsys):
    (tmp_path / "empty").mkdir()
    assert run("translate", "-i", str(tmp_path / "empty"), "-o", str(tmp_path / "out"), "-f", "yolov8") == 1
    out = plain(capsys.readouterr().out)
    assert out.count("\n") == 1 and "ERROR: dataset translation failed:" in out and "manifest.json" in out
    assert "successfully" not in out


def test_ctrl_c_during_a_translation_prints_its_cancellation(run, platform, translator, dataset, tmp_path, capsys):
    translator.interrupt_with = KeyboardInterrupt()
    assert run("translate", "-i", str(dataset), "-o", str(tmp_path / "out"), "-f", "yolov8") == 130
    assert plain(capsys.readouterr().out) == "\n[zimra] dataset translation cancelled\n"


@pytest.mark.parametrize("output, reason", [
    ("/", "the root folder"),
    ("{home}", "your home folder"),
    ("~", "your home folder"),
    ("{input}", "the input folder"),
    ("{input}/../dataset/", "the input folder"),
    # The parent of the input holds the home and data folders as well.
    ("{parent}", "a folder that contains your home folder"),
    ("{input}/train", "a folder inside the input folder"),
    ("{data}", "zimra's data folder or a folder that contains it"),
])
def test_an_output_whose_removal_would_take_the_input_or_more_is_refused(run, platform, translator, dataset,
                                                                         tmp_path, monkeypatch, capsys,
                                                                         output, reason):
    (tmp_path / "user").mkdir()
    monkeypatch.setenv("HOME", str(tmp_path / "user"))
    output = output.format(input=dataset, parent=dataset.parent, home=tmp_path / "user",
                           data=data_config.get_system_folder_path())
    before = tree(tmp_path)
    assert run("translate", "-i", str(dataset), "-o", output, "-f", "yolov8") == 1
    assert plain(capsys.readouterr().out).endswith(
        f"ERROR: the output folder {output} is replaced whole by the translation, so it can't be {reason}\n")
    assert translator.translators == [] and tree(tmp_path) == before


@pytest.mark.parametrize("label_format", ["YOLOv8", "yolov5", "coco"])
@pytest.mark.parametrize("input_exists", [True, False])
def test_a_mistyped_format_is_one_error_line_and_touches_nothing(run, platform, dataset, tmp_path, capsys,
                                                                 label_format, input_exists):
    output = earlier_output(tmp_path / "out", {"train/earlier.txt": "kept"})
    source = dataset if input_exists else tmp_path / "missing"
    before = tree(tmp_path)
    assert run("translate", "-i", str(source), "-o", str(output), "-f", label_format) == 1
    assert plain(capsys.readouterr().out) == (
        f"[zimra] ERROR: dataset translation failed: unknown dataset format {label_format!r}: "
        "the formats are yolov8, yolo_darknet and paddleocr\n")
    assert tree(tmp_path) == before


def test_an_output_holding_the_home_folder_leaves_it_whole(run, platform, dataset, tmp_path, monkeypatch, capsys):
    home = tmp_path / "people" / "ada"
    (home / ".config" / "zimra").mkdir(parents=True)
    (home / ".config" / "zimra" / "zimra.db").write_bytes(b"tokens")
    (home / "notes.txt").write_text("mine")
    monkeypatch.setenv("HOME", str(home))
    before = tree(tmp_path)
    assert run("translate", "-i", str(dataset), "-o", str(tmp_path / "people"), "-f", "yolov8") == 1
    assert "so it can't be a folder that contains your home folder" in plain(capsys.readouterr().out)
    assert tree(tmp_path) == before
