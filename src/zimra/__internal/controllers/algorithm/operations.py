"""The algorithms of this computer: listing, removing, and the running
algorithm containers."""

from zimra.__internal.controllers.algorithm.setup import container_engine_module, folder_name
from zimra.__internal.data.algorithm import models
from zimra.__internal.data.persistance import algorithms as algorithms_persistance
from zimra.__internal.data.persistance.config import session
from zimra.__internal.data.persistance.models import Algorithm
from zimra.__internal.utils import log
from zimra.__internal.utils.io import operations as io_operations


def container_control():
    return container_engine_module("container", "list or stop algorithm containers")


def list_installed():
    records = session.query(Algorithm).order_by(Algorithm.name).all()
    if not records:
        log.info("no algorithms installed yet.\n\n    Usage: zimra install <algorithm_name>\n")
        return
    log.info("installed algorithms:")
    for record in records:
        print(f"    {record.name}    {record.field_name}/{record.subfield_name}    "
              f"labels: {record.label_format}")


def remove_algorithm(args):
    name = args.algorithm_name
    if not name:
        raise ValueError("please name the algorithm to remove.\n\n"
                         "    Usage: zimra remove <algorithm_name>\n")
    record = algorithms_persistance.get(name)
    if record is None:
        raise ValueError(f"{name} is not installed")
    # Each component names one folder, so the removal stays inside the
    # algorithm's own folder.
    algorithm = models.Algorithm(folder_name(record.field_name, "field"),
                                 folder_name(record.subfield_name, "subfield"),
                                 folder_name(record.name, "algorithm name"), record.label_format)
    io_operations.remove_folder_if_it_exists(algorithm.get_installation_path())
    algorithms_persistance.delete(name)
    log.info(f"{name} removed")


def list_running():
    running = container_control().get_all_algorithms_running()
    if not running:
        log.info("no algorithms running")
        return
    log.info("running algorithms:")
    for algorithm in running:
        print(f"    {algorithm['id']}    {algorithm['name']}")


def kill_algorithm(args):
    if not args.algorithm_id:
        raise ValueError("please give the ID of the algorithm to stop (zimra ps lists them).\n\n"
                         "    Usage: zimra kill <algorithm_id>\n")
    container_control().kill_algorithm(args.algorithm_id)
