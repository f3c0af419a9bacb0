"""The platform's base URLs and API version.

`API_BASE_URL`, `WS_API_BASE_URL` and `VERSION` are read when used: they are
what the last setup stored, so that running setup with the platform's version
clears a version mismatch. Before any setup they are built from the
environment's host and `DEFAULT_VERSION`.
"""

import os

PRODUCTION_HOST = "api.zimra.ai"
DEVELOPMENT_HOST = "dev.api.zimra.ai"
DEFAULT_VERSION = "v1"
# Where the maintenance notice sends questions.
SUPPORT_EMAIL = "support@zimra.ai"


def get_host(environment_name):
    return DEVELOPMENT_HOST if environment_name == "development" else PRODUCTION_HOST


def build_base_urls(host, version):
    """The HTTPS and WebSocket base URLs of the API `version` on `host`."""
    return f"https://{host}/{version}", f"wss://{host}/{version}/ws"


def _stored_settings():
    from zimra.__internal.data import config as data_config

    # Reading must not create the database before setup does.
    path = data_config.get_database_path()
    if not os.path.exists(path):
        return None
    import sqlite3
    from urllib.parse import quote

    from zimra.__internal.data.persistance.exceptions import DamagedDatabase, is_damage

    # The version gate reads these before every command: the standard
    # library's SQLite reads the one record without the ORM, whose import
    # alone takes longer than the rest of a command's start. Read-only: a
    # lookup never writes the file. The table and columns are those of the
    # ApiSettings model.
    try:
        connection = sqlite3.connect(f"file:{quote(path)}?mode=ro", uri=True)
        try:
            row = connection.execute(
                "SELECT version, api_base_url, ws_api_base_url FROM api_settings ORDER BY id LIMIT 1").fetchone()
        finally:
            connection.close()
    except sqlite3.Error as error:
        if is_damage(error):
            raise DamagedDatabase(path) from error
        # A database that has no settings table yet (the ORM makes the
        # tables on its first connection) holds no settings.
        if isinstance(error, sqlite3.OperationalError) and str(error).startswith("no such table"):
            return None
        raise
    if row is None:
        return None
    version, api_base_url, ws_api_base_url = row
    return str(version), api_base_url, ws_api_base_url


def _current():
    stored = _stored_settings()
    if stored is not None:
        return stored
    from zimra.__internal.data import environment

    api_base_url, ws_api_base_url = build_base_urls(get_host(environment.NAME), DEFAULT_VERSION)
    return DEFAULT_VERSION, api_base_url, ws_api_base_url


_names = {"VERSION": 0, "API_BASE_URL": 1, "WS_API_BASE_URL": 2}


def __getattr__(name):
    if name in _names:
        return _current()[_names[name]]
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(list(globals()) + list(_names))
