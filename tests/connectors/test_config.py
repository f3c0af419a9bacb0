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


def test_unknown_names_are_missing():
    with pytest.raises(AttributeError):
        config.NO_SUCH_URL
