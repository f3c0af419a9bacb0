"""Local folder settings.

Every path is computed when it is read, from the root folder of the moment:
the ZIMRA_HOME environment variable when it is set, else the user's home.
"""

import os

SYSTEM_FOLDER_NAME = ".zimra"

# Folder names of the system folder tree.
dataset_format_path_name = "zimra"
algorithm_code_folder_name = "code"

# Where the platform keeps datasets in cloud storage: the URL scheme and the
# start of the bucket name, to which the environment name, "-" and the API
# version are appended.
dataset_bucket_prefix = "gs://zimra-datasets-"

# The database holds tokens. It lives in a folder of its own, outside the
# system folder: opening it must not make setup look done, and setup's
# removal of the installation folder must never reach it.
DATABASE_FOLDER_COMPONENTS = (".config", "zimra")
DATABASE_FILE_NAME = "zimra.db"


def _join_paths(*components):
    # Imported here: the local database reads its path from this module and
    # must not wait for the host utilities to load.
    from zimra.__internal.utils import system

    return system.join_paths(*components)


# Windows reads "name:stream" as a part of a file.
_drive_mark = ":" if os.name == "nt" else None


def folder_name(value, what):
    """`value` when it can be one folder name below another folder, else a
    ValueError that names `what` it was meant to be. Names that come from
    the platform or the command line become path components: an empty name,
    "." or "..", a path separator, a drive, a NUL character or anything that
    is not text would lead somewhere else."""
    if not isinstance(value, str) or value in ("", ".", "..") or "\0" in value \
            or any(sep in value for sep in (os.sep, os.altsep, "/", "\\", _drive_mark) if sep) \
            or os.path.isabs(value) or os.path.splitdrive(value)[0]:
        raise ValueError(f"the {what} {value!r} is not a folder name")
    return value


def get_root_folder_path():
    root = os.environ.get("ZIMRA_HOME") or os.path.expanduser("~")
    return os.path.abspath(root)


def get_system_folder_path():
    return _join_paths(get_root_folder_path(), SYSTEM_FOLDER_NAME)


def system_folder_exists():
    return os.path.isdir(get_system_folder_path())


def get_database_folder_path():
    return os.path.join(get_root_folder_path(), *DATABASE_FOLDER_COMPONENTS)


def get_database_path():
    return os.path.join(get_database_folder_path(), DATABASE_FILE_NAME)


_below_system_folder = {
    "tmp_folder_path": "tmp",
    "inputs_folder_path": "inputs",
    "outputs_folder_path": "outputs",
    "installation_folder": "installation",
    "algorithms_usage_shelve_path": "algorithms_usage",
}


def __getattr__(name):
    if name == "system_folder_path":
        return get_system_folder_path()
    if name in _below_system_folder:
        return _join_paths(get_system_folder_path(), _below_system_folder[name])
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(
        list(globals()) + list(_below_system_folder) + ["system_folder_path"]
    )
