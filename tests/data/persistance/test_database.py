import os
import re
import stat
import types

import pytest
from sqlalchemy.exc import IntegrityError

from zimra.__internal.connectors import config as urls
from zimra.__internal.data import config as data_config
from zimra.__internal.data.persistance import accounts, algorithms, api
from zimra.__internal.data.persistance import config as database
from zimra.__internal.data.persistance.exceptions import DamagedDatabase
from zimra.__internal.data.persistance.models import Account
from fakes import databases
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


@pytest.mark.parametrize("use", [
    "accounts.get()",
    "accounts.update_project('p-2')",
    "api.get()",
])
def test_a_thread_that_used_the_database_leaves_no_connection_open_when_it_ends(tmp_path, use):
    # With the collector off, only what goes by reference counting goes.
    code = (
        "import gc, os, threading\n"
        "gc.disable()\n"
        "from zimra.__internal.data.persistance import accounts, api\n"
        "from zimra.__internal.data import config\n"
        "accounts.get()\n"
        "def opened():\n"
        "    count = 0\n"
        "    for fd in os.listdir('/proc/self/fd'):\n"
        "        try:\n"
        "            count += os.readlink(f'/proc/self/fd/{fd}') == config.get_database_path()\n"
        "        except OSError:  # the listing's own descriptor, closed by now\n"
        "            pass\n"
        "    return count\n"
        "before = opened()\n"
        "for _ in range(20):\n"
        f"    thread = threading.Thread(target=lambda: {use})\n"
        "    thread.start()\n"
        "    thread.join()\n"
        "print(before, opened())\n"
    )
    before, after = run_python(code, ZIMRA_HOME=str(tmp_path)).stdout.split()
    assert after == before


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


# -- damaged database -------------------------------------------------------

@pytest.fixture(params=databases.KINDS)
def damaged(home, request):
    """A damaged database file where the database belongs, and its bytes."""
    path = data_config.get_database_path()
    return path, databases.damage(path, request.param)


def read_bytes(path):
    with open(path, "rb") as file:
        return file.read()


@pytest.mark.parametrize("use", [
    accounts.get,
    accounts.at_least_one_exists,
    lambda: accounts.save("ada", "t1"),
    lambda: algorithms.get("yolo"),
    api.get,
    database.create_tables,
    lambda: urls.VERSION,
])
def test_every_use_of_a_damaged_database_says_it_is_damaged_and_where(damaged, use):
    path, content = damaged
    with pytest.raises(DamagedDatabase) as raised:
        use()
    assert str(raised.value) == (f"the local database {path} is damaged: run `zimra setup` to keep it "
                                 f"aside and start a new one (you will need to log in again)")
    assert read_bytes(path) == content


def test_a_damaged_database_is_kept_aside_as_it_was_and_a_new_one_starts(damaged):
    path, content = damaged
    aside = database.set_aside_if_damaged()
    assert re.fullmatch(re.escape(path) + r"\.damaged-\d{8}-\d{6}", aside)
    assert read_bytes(aside) == content
    assert not os.path.exists(path)
    database.create_tables()
    accounts.save("ada", "t1")
    assert accounts.get().token == "t1"
    assert read_bytes(aside) == content


def test_a_sound_or_missing_database_stays_where_it_is(home):
    assert database.set_aside_if_damaged() is None
    accounts.save("ada", "t1")
    database.session.remove()
    before = read_bytes(data_config.get_database_path())

    assert database.set_aside_if_damaged() is None

    assert os.listdir(data_config.get_database_folder_path()) == ["zimra.db"]
    assert read_bytes(data_config.get_database_path()) == before
    assert accounts.get().token == "t1"


def test_a_database_kept_aside_earlier_is_never_replaced(home, monkeypatch):
    # Two damaged files kept aside within the same second.
    monkeypatch.setattr(database, "time", types.SimpleNamespace(strftime=lambda form: "20260101-120000"))
    path = data_config.get_database_path()
    kept = {}
    for kind in databases.KINDS:
        content = databases.damage(path, kind)
        kept[database.set_aside_if_damaged()] = content
    assert sorted(kept) == [path + ".damaged-20260101-120000", path + ".damaged-20260101-120000-2"]
    for aside, content in kept.items():
        assert read_bytes(aside) == content
