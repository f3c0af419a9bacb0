import os
import stat

import pytest
from sqlalchemy.exc import IntegrityError

from zimra.__internal.data import config as data_config
from zimra.__internal.data.persistance import accounts, api
from zimra.__internal.data.persistance import config as database
from zimra.__internal.data.persistance.models import Account
from fakes.processes import run_python



def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def test_importing_the_database_and_reading_settings_creates_nothing(tmp_path):
    code = (
        "from zimra.__internal.data.persistance import config, accounts, algorithms, api\n"
        "from zimra.__internal.connectors import config as urls\n"
        "assert config.session is not None\n"
        "print(urls.VERSION)\n"
    )
    run_python(code, ZIMRA_HOME=str(tmp_path))
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "folder_mode, file_mode",
    [(None, None), (0o755, None), (0o755, 0o644)],
    ids=["fresh", "open-folder", "open-folder-and-file"],
)
def test_the_database_is_readable_by_its_owner_only(home, folder_mode, file_mode):
    folder = data_config.get_database_folder_path()
    path = data_config.get_database_path()
    if folder_mode is not None:
        os.makedirs(folder)
        os.chmod(folder, folder_mode)
    if file_mode is not None:
        open(path, "w").close()
        os.chmod(path, file_mode)
    database.create_tables()
    accounts.save("ada", "secret-token")
    assert mode(folder) == 0o700
    assert mode(path) == 0o600
    assert not path.startswith(data_config.get_system_folder_path() + os.sep)


def test_lookups_before_setup_find_nothing_and_setup_keeps_records(home):
    assert accounts.at_least_one_exists() is False
    assert api.get() is None
    accounts.save("ada", "t1")
    database.create_tables()
    database.create_tables()
    assert accounts.get().token == "t1"
    # The database stays out of the system folder, whose presence means setup ran.
    assert not data_config.system_folder_exists()


def test_a_failed_commit_is_rolled_back_and_raised(home):
    accounts.save("ada", "t1")
    database.session.add(Account(username="ada", token="t2", is_main=False))
    with pytest.raises(IntegrityError):
        database.session.commit()
    assert not database.session.new
    accounts.save("bob", "t3", False)
    assert accounts.get("ada").token == "t1"
    assert accounts.get("bob").token == "t3"


def test_api_settings_hold_the_last_saved_version(home):
    database.create_tables()
    api.save("v1", "https://host/v1", "wss://host/v1/ws")
    api.save("v2", "https://host/v2", "wss://host/v2/ws")
    settings = api.get()
    assert settings.get_version() == "v2"
    assert (settings.api_base_url, settings.ws_api_base_url) == (
        "https://host/v2",
        "wss://host/v2/ws",
    )
    database.session.remove()
    assert database.session.query(type(settings)).count() == 1
