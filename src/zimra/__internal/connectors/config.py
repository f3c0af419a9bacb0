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
    if not os.path.exists(data_config.get_database_path()):
        return None
    from sqlalchemy.orm import Session

    from zimra.__internal.data.persistance import config as database
    from zimra.__internal.data.persistance.models import ApiSettings

    # A session of its own leaves the stores' shared session untouched.
    with Session(database.engine) as own:
        settings = own.query(ApiSettings).order_by(ApiSettings.id).first()
        if settings is None:
            return None
        return str(settings.version), settings.api_base_url, settings.ws_api_base_url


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
