import textwrap
import types

import pytest

from fakes.platform import fake_platform
from zimra.__internal.controllers.user import authentication
from zimra.__internal.data.persistance import accounts
from zimra.__internal.data.persistance import api
from zimra.__internal.data.persistance import config as persistance_config
from zimra.__internal.data.persistance import models
from zimra.__internal.data.user import authentication as credential_store
from fakes.processes import run_python


REFUSAL = "please logout before logging in again.\n\n    Usage: zimra logout\n"
PASSWORD = "s3cret-Pa55"
TOKEN = "tok-9f8e7d"


@pytest.fixture
def platform(home):
    """The fake platform, reachable through the stored API settings."""
    with fake_platform(token=TOKEN) as running:
        running.users = {"ada": PASSWORD}
        persistance_config.create_tables()
        api.save("1.0", running.url, running.url.replace("http", "ws") + "/ws")
        yield running


def stored():
    """(username, token, is_main, project_key) of every stored account."""
    session = persistance_config.session
    rows = session.query(models.Account).order_by(models.Account.username).all()
    return [(a.username, a.token, a.is_main, a.project_key) for a in rows]


def test_assert_able_to_login_passes_on_an_empty_store(home):
    assert authentication.assert_able_to_login() is None


@pytest.mark.parametrize("saved", [[("ada", "t1", True)], [("ada", "t1", True), ("bo", "t2", False)]])
def test_assert_able_to_login_refuses_while_an_account_is_stored(home, saved):
    for username, token, is_main in saved:
        accounts.save(username, token, is_main)
    before = stored()

    with pytest.raises(AssertionError) as failure:
        authentication.assert_able_to_login()

    assert str(failure.value) == REFUSAL
    assert stored() == before


def test_login_stores_the_platform_token_under_the_same_username(platform, capsys):
    assert authentication.login("ada", PASSWORD) is None

    assert stored() == [("ada", TOKEN, True, None)]
    assert credential_store.get_authorization_token() == TOKEN
    (request,) = platform.requests
    assert (request.method, request.path) == ("POST", "/auth/login/")
    assert request.json() == {"username": "ada", "password": PASSWORD}
    assert request.header("Authorization") is None
    # Secrets never reach the console.
    out, err = capsys.readouterr()
    assert PASSWORD not in out + err and TOKEN not in out + err


@pytest.mark.parametrize("existing", [[], [("bo", "bo-token", True)]])
def test_a_refused_login_raises_and_leaves_the_store_untouched(platform, existing, capsys):
    from zimra.__internal.connectors import exceptions

    for username, token, is_main in existing:
        accounts.save(username, token, is_main)
    before = stored()

    with pytest.raises(exceptions.BadRequest) as failure:
        authentication.login("ada", "wrong-password")

    assert str(failure.value) == "invalid username or password"
    assert stored() == before
    assert "wrong-password" not in "".join(capsys.readouterr())


def test_a_failing_connector_passes_through_and_nothing_is_stored(home, monkeypatch):
    saved = []

    def login(username, password):
        raise TimeoutError("platform unreachable")

    monkeypatch.setattr(authentication, "auth_connector", types.SimpleNamespace(login=login))
    monkeypatch.setattr(authentication, "auth_data", types.SimpleNamespace(
        save_authorization_token=lambda *args: saved.append(args)))
    with pytest.raises(TimeoutError, match="platform unreachable"):
        authentication.login("ada", PASSWORD)
    assert saved == []


def test_login_hands_the_connector_result_on_unchanged(monkeypatch):
    calls = []
    token = object()
    monkeypatch.setattr(authentication, "auth_connector", types.SimpleNamespace(
        login=lambda *args: calls.append(("login",) + args) or token))
    monkeypatch.setattr(authentication, "auth_data", types.SimpleNamespace(
        save_authorization_token=lambda *args: calls.append(("save",) + args)))

    authentication.login(password="pw", username="ada")

    assert calls == [("login", "ada", "pw"), ("save", "ada", token)]


def test_save_token_stores_any_token_without_asking_the_platform(platform):
    authentication.save_token(username="ada", token=" any text, unchecked ")

    assert stored() == [("ada", " any text, unchecked ", True, None)]
    assert platform.requests == []


def test_logout_removes_every_stored_account_and_may_run_again(home):
    accounts.save("ada", "t1")
    accounts.save("bo", "t2", False)

    authentication.logout()
    assert stored() == []
    assert accounts.at_least_one_exists() is False
    assert authentication.assert_able_to_login() is None

    authentication.logout()
    assert stored() == []


def test_login_logout_login_round_trip_against_the_platform(platform):
    authentication.assert_able_to_login()
    authentication.login("ada", PASSWORD)
    with pytest.raises(AssertionError):
        authentication.assert_able_to_login()
    authentication.logout()
    authentication.assert_able_to_login()
    authentication.login("ada", PASSWORD)
    assert stored() == [("ada", TOKEN, True, None)]


@pytest.mark.parametrize("key, expected", [("proj-1", "proj-1"), (None, None)])
def test_set_project_records_the_key_on_the_main_account(home, key, expected):
    accounts.save("ada", "t1")
    accounts.update_project("previous")

    authentication.set_project(project_key=key)

    assert stored() == [("ada", "t1", True, expected)]


def test_set_project_without_an_account_changes_nothing(home):
    assert authentication.set_project("proj-1") is None
    assert stored() == []


@pytest.mark.parametrize("function, args, kwargs, message", [
    ("login", ("ada",), {}, "login() missing 1 required positional argument: 'password'"),
    ("login", (), {}, "login() missing 2 required positional arguments: 'username' and 'password'"),
    ("login", ("ada", PASSWORD, "extra"), {}, "login() takes 2 positional arguments but 3 were given"),
    ("login", ("ada",), {"pasword": PASSWORD}, "login() got an unexpected keyword argument 'pasword'"),
    ("login", ("ada", PASSWORD), {"username": "bo"}, "login() got multiple values for argument 'username'"),
    ("save_token", ("ada",), {}, "save_token() missing 1 required positional argument: 'token'"),
    ("save_token", ("ada", TOKEN, PASSWORD), {}, "save_token() takes 2 positional arguments but 3 were given"),
    ("logout", (TOKEN,), {}, "logout() takes 0 positional arguments but 1 was given"),
    ("assert_able_to_login", (), {"token": TOKEN},
     "assert_able_to_login() got an unexpected keyword argument 'token'"),
    ("set_project", (), {}, "set_project() missing 1 required positional argument: 'project_key'"),
])
def test_wrong_calls_fail_before_any_companion_call_without_showing_values(monkeypatch, function, args,
                                                                           kwargs, message):
    calls = []

    class Recorder:
        def __getattr__(self, name):
            return lambda *a, **k: calls.append(name)

    for name in ("auth_connector", "auth_data", "accounts_persistance"):
        monkeypatch.setattr(authentication, name, Recorder())

    with pytest.raises(TypeError) as failure:
        getattr(authentication, function)(*args, **kwargs)

    assert str(failure.value) == message
    assert calls == []


def test_optimised_interpreter_lets_every_login_through_without_asking(tmp_path):
    script = textwrap.dedent(
        """
        from zimra.__internal.controllers.user import authentication

        class Unreachable:
            def __getattr__(self, name):
                raise SystemExit("asked " + name)

        authentication.accounts_persistance = Unreachable()
        print(authentication.assert_able_to_login())
        """
    )
    done = run_python(script, "-O", check=False, ZIMRA_HOME=str(tmp_path))
    assert (done.returncode, done.stdout) == (0, "None\n"), done.stderr
