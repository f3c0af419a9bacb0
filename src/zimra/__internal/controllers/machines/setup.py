"""Attaching this computer to a project as a machine, and detaching
machines.

The machine id that registration returns is kept in the system folder, so
that `zimra ls machine` and `zimra unregister` know this computer's machine.
"""

import asyncio
import importlib
import os
import signal

from zimra.__internal import outcome
from zimra.__internal.connectors import exceptions as connectors_exceptions
from zimra.__internal.data import config as data_config
from zimra.__internal.data.persistance import accounts as accounts_persistance
from zimra.__internal.utils import asserts
from zimra.__internal.utils import held_output
from zimra.__internal.utils import log
from zimra.__internal.utils import system
from zimra.__internal.utils.io import operations as io_operations

REGISTRATION_FILE_NAME = "machine.json"
NO_PROJECT = ("no project chosen: pass --project-key, or choose one first.\n\n"
              "    Usage: zimra set-project <project_key>\n")
TOKEN_REFUSED = ("the platform refused the saved token: log in again "
                 "(zimra logout, then zimra login)")
# Handshake statuses of a refused token; the WebSocket client gives up on
# them at once, since it would send the same token again.
TOKEN_REFUSED_STATUSES = (401, 403)
# A service manager stops the agent with SIGTERM, and a terminal that closes
# sends SIGHUP: the agent takes either as it takes a Ctrl-C (its session
# stopped and released, the link closed, "disconnected" said), and the exit
# status tells which signal it was.
STOP_SIGNALS = (signal.SIGTERM, signal.SIGHUP)


def machines_connector():
    return importlib.import_module("zimra.__internal.connectors.machines")


def account_project_key():
    account = accounts_persistance.get()
    return None if account is None else account.project_key


def registration_path():
    return system.join_paths(data_config.get_system_folder_path(), REGISTRATION_FILE_NAME)


def load_registration():
    """{"uuid", "project_key"} of this computer's machine, or None."""
    path = registration_path()
    if not os.path.isfile(path):
        return None
    registration = io_operations.get_json_data_from_file(path)
    if not isinstance(registration, dict) or not registration.get("uuid"):
        return None
    return registration


def save_registration(machine_uuid, project_key):
    io_operations.create_folder_if_it_doesnt_exist(data_config.get_system_folder_path())
    io_operations.save_json_to_new_file(registration_path(),
                                        {"uuid": machine_uuid, "project_key": project_key})


def forget_registration():
    path = registration_path()
    if os.path.isfile(path):
        os.remove(path)


def keep_interrupted_tasks_quiet(loop):
    """Ctrl-C lands in whichever task of the agent runs at that moment, and
    that task ends holding the interrupt. The command has reported the
    interrupt already; the loop is not to report it again, with a traceback,
    when it collects the task. Every other report goes on as before.

    The re-entrant loop runs pure-Python tasks, so Ctrl-C can also land in a
    task's constructor, between its first field and its last. Such a
    half-made task never runs and nothing holds it, yet when it went it would
    be reported as a task destroyed while pending: a task is reported only
    once its constructor has run to its end."""
    previous = loop.get_exception_handler()

    def report(loop, context):
        if isinstance(context.get("exception"), KeyboardInterrupt):
            return
        if previous is not None:
            previous(loop, context)
        else:
            loop.default_exception_handler(describable(context))

    def make_task(loop, coro, **options):
        task = asyncio.Task.__new__(asyncio.Task)
        task._log_destroy_pending = False
        task.__init__(coro, loop=loop, **options)
        task._log_destroy_pending = True
        return task

    loop.set_exception_handler(report)
    loop.set_task_factory(make_task)


class _Undescribable:
    def __init__(self, value, error):
        self.text = (f"<{type(value).__name__} object at {id(value):#x}, which can't be described: "
                     f"{type(error).__name__}: {error}>")

    def __repr__(self):
        return self.text


def describable(context):
    """`context` with every object whose description fails replaced by a
    note of its kind and of that failure: the report still goes out, rather
    than a second report about the first one."""
    safe = {}
    for key, value in context.items():
        if key not in ("message", "exception"):
            try:
                repr(value)
            except Exception as error:
                value = _Undescribable(value, error)
        safe[key] = value
    return safe


def refused_token(error):
    from websockets.exceptions import InvalidStatus

    return isinstance(error, InvalidStatus) and error.response.status_code in TOKEN_REFUSED_STATUSES


def stop_as_ctrl_c(number, frame):
    if outcome.stop_signal is not None:
        # The way out has begun. A closed terminal's SIGHUP comes twice, from
        # the terminal and again from the shell that ran the agent; the
        # second must not cut short the session's stop.
        return
    outcome.stopped_by(number)
    held_output.drop_gone_outputs()
    # Raised where the main thread is, as Python raises a Ctrl-C. A signal
    # the system gave another thread, or one that came while the main thread
    # waited in a select, reaches this handler through the held output's
    # watch, as a Ctrl-C does.
    raise KeyboardInterrupt


def take_stop_signals():
    """Takes the stop signals as Ctrl-C; returns the handlers they had."""
    replaced = {}
    for number in STOP_SIGNALS:
        # One ignored when the agent started (nohup) stays ignored.
        if signal.getsignal(number) != signal.SIG_IGN:
            replaced[number] = signal.signal(number, stop_as_ctrl_c)
    return replaced


def connect(args):
    replaced = take_stop_signals()
    try:
        serve(args)
    finally:
        # Once a stop signal has come, the handlers stay: the way out goes on
        # past this function (the cancellation's line, the exit), and a
        # repeat must not end it with the signal's default action.
        if outcome.stop_signal is None:
            for number, handler in replaced.items():
                signal.signal(number, handler)


def serve(args):
    asserts.is_authenticated()
    project_key = args.project_key or account_project_key()
    if not project_key:
        raise ValueError(NO_PROJECT)
    machines = machines_connector()
    if args.uuid:
        # A machine registered earlier comes back under its own id.
        machines.get(args.uuid, project_key)
        machine_uuid = args.uuid
    else:
        machine_uuid = machines.register(project_key, system.get_machine_specifications())
    save_registration(machine_uuid, project_key)
    log.info(f"this computer is machine {machine_uuid} of project {project_key}")
    client = machines.MachineClient(machine_uuid)
    keep_interrupted_tasks_quiet(client.loop)
    # The way out after Ctrl-C must not hang on a reader that takes no more
    # output (a full pipe, a held terminal).
    held_output.guard()
    try:
        client.connect()
        client.listen()
    except Exception as error:
        if refused_token(error):
            raise connectors_exceptions.Unauthorized(TOKEN_REFUSED) from error
        raise
    # The agent serves until the user presses Ctrl-C (or a stop signal
    # comes); it then stops its session, says "disconnected" and returns, so
    # the command ends as a cancelled one (a Ctrl-C while still connecting
    # ends it the same way).
    outcome.cancelled()


def unregister(args):
    asserts.is_authenticated()
    project_key = account_project_key()
    if not project_key:
        raise ValueError(NO_PROJECT)
    registration = load_registration()
    machine_uuid = args.machine_uuid or (registration or {}).get("uuid")
    if not machine_uuid:
        raise ValueError("this computer is not connected as a machine; name the machine to "
                         "unregister.\n\n    Usage: zimra unregister <machine_uuid>\n")
    machines_connector().unregister(machine_uuid, project_key)
    if registration is not None and registration.get("uuid") == machine_uuid:
        forget_registration()
    log.info(f"machine {machine_uuid} unregistered")
