"""Listing machines: this computer's, or every machine of a project."""

from zimra.__internal.controllers.machines import setup as machine_setup
from zimra.__internal.utils import asserts
from zimra.__internal.utils import log


def _show(machine, known_uuid=None):
    """One machine record as the platform sent it: the registry hands its
    replies back unexamined, so any field may be missing."""
    record = machine if isinstance(machine, dict) else {}
    specifications = record.get("specifications")
    specifications = specifications if isinstance(specifications, dict) else {}
    details = ", ".join(str(specifications[key]) for key in ("name", "os", "private_ip")
                        if specifications.get(key))
    uuid = record.get("uuid", known_uuid) if isinstance(machine, dict) else machine
    print(f"    {uuid}" + (f"    {details}" if details else ""))


def list():
    """This computer's machine, as the platform knows it."""
    asserts.is_authenticated()
    registration = machine_setup.load_registration()
    if registration is None:
        log.info("this computer is not connected as a machine yet.\n\n    Usage: zimra connect\n")
        return
    machine = machine_setup.machines_connector().get(registration["uuid"],
                                                     registration.get("project_key"))
    log.info("this machine:")
    _show(machine, registration["uuid"])


def list_all(project_key):
    asserts.is_authenticated()
    project_key = project_key or machine_setup.account_project_key()
    if not project_key:
        raise ValueError(machine_setup.NO_PROJECT)
    machines = machine_setup.machines_connector().get_all(project_key)
    if not machines:
        log.info(f"project {project_key} has no machines")
        return
    log.info(f"machines of project {project_key}:")
    for machine in machines:
        _show(machine)
