import os

import pytest

from zimra.__internal.connectors import config
from zimra.__internal.data.persistance import api
from zimra.__internal.data.persistance import config as database
from fakes.processes import run_python


SHOW = (
    "from zimra.__internal.connectors import config\n"
    "print(config.VERSION, config.API_BASE_URL, config.WS_API_BASE_URL)\n"
)


@pytest.mark.parametrize(
    "environment, host",
    [
        (None, config.PRODUCTION_HOST),
        ("development", config.DEVELOPMENT_HOST),
        ("Development", config.PRODUCTION_HOST),
        ("", config.PRODUCTION_HOST),
    ],
)
def test_before_setup_the_environment_picks_the_host(tmp_path, environment, host):
    done = run_python(SHOW, ZIMRA_HOME=str(tmp_path), ZIMRA_ENVIRONMENT=environment)
    version = config.DEFAULT_VERSION
    assert done.stdout.split() == [
        version,
        f"https://{host}/{version}",
        f"wss://{host}/{version}/ws",
    ]
    assert os.listdir(tmp_path) == []


def test_after_setup_the_stored_settings_are_read_at_each_use(tmp_path, monkeypatch):
    monkeypatch.setenv("ZIMRA_HOME", str(tmp_path))
    database.session.remove()
    try:
        database.create_tables()
        api.save("v7", "http://127.0.0.1:9/v7", "ws://127.0.0.1:9/v7/ws")
        assert (config.VERSION, config.API_BASE_URL, config.WS_API_BASE_URL) == (
            "v7",
            "http://127.0.0.1:9/v7",
            "ws://127.0.0.1:9/v7/ws",
        )
        api.save("v8", "http://127.0.0.1:9/v8", "ws://127.0.0.1:9/v8/ws")
        assert config.VERSION == "v8"
        assert config.API_BASE_URL.endswith("/v8")
    finally:
        database.session.remove()


STORED = """
import os, sqlite3, sys
from zimra.__internal.data import config as data_config
path = data_config.get_database_path()
os.makedirs(os.path.dirname(path))
if {stored!r}:
    from zimra.__internal.data.persistance import api
    api.save("v7", "http://127.0.0.1:9/v7", "ws://127.0.0.1:9/v7/ws")
    api.session.remove()
    for name in [name for name in sys.modules if name.startswith(("sqlalchemy", "zimra.__internal.data"))]:
        del sys.modules[name]
else:
    sqlite3.connect(path).close()  # a database without tables
before = open(path, "rb").read()
from zimra.__internal.connectors import config
print(config.VERSION, config.API_BASE_URL, config.WS_API_BASE_URL)
print("sqlalchemy" in sys.modules, open(path, "rb").read() == before)
"""


@pytest.mark.parametrize("stored, values", [
    (True, ["v7", "http://127.0.0.1:9/v7", "ws://127.0.0.1:9/v7/ws"]),
    (False, [config.DEFAULT_VERSION, f"https://{config.PRODUCTION_HOST}/{config.DEFAULT_VERSION}",
             f"wss://{config.PRODUCTION_HOST}/{config.DEFAULT_VERSION}/ws"]),
])
def test_the_stored_settings_are_read_without_the_orm_or_a_write(tmp_path, stored, values):
    """The version gate reads them before every command: the ORM's import
    would cost more than the rest of the command's start."""
    done = run_python(STORED.format(stored=stored), ZIMRA_HOME=str(tmp_path), ZIMRA_ENVIRONMENT=None)
    shown, loaded = done.stdout.splitlines()
    assert shown.split() == values
    assert loaded.split() == ["False", "True"]


def test_unknown_names_are_missing():
    with pytest.raises(AttributeError):
        config.NO_SUCH_URL
