import types

import pytest

from fakes.platform import Reply, fake_platform
from zimra.__internal.connectors import config as connectors_config
from zimra.__internal.controllers.user import profile
from zimra.__internal.data.persistance import accounts
from zimra.__internal.data.persistance import config as persistance_config
from zimra.__internal.data.user import profile as holder_module

FIELDS = ("user_id", "plan_name", "error_logging")


@pytest.fixture
def holder(monkeypatch):
    """The profile holder, emptied for the test and restored afterwards."""
    for field in FIELDS:
        monkeypatch.setattr(holder_module, field, None)
    return holder_module


def connector_returning(monkeypatch, result):
    calls = []

    def get(*args, **kwargs):
        calls.append((args, kwargs))
        return result

    monkeypatch.setattr(profile, "user_profile", types.SimpleNamespace(get=get))
    return calls


def values(module):
    return tuple(getattr(module, field) for field in FIELDS)


@pytest.mark.parametrize("result", [("u-7", "pro", True), ["u-7", "pro", True], ("u-7", "", False)])
def test_get_and_save_hands_the_profile_to_the_holder_in_connector_order(monkeypatch, holder, result):
    calls = connector_returning(monkeypatch, result)

    returned = profile.get_and_save()

    assert returned is holder_module
    assert values(holder_module) == tuple(result)
    assert calls == [((), {})]
    assert profile.is_loaded() is True


@pytest.mark.parametrize("result, error", [
    (("u-7", "pro"), ValueError),
    (("u-7", "pro", True, "extra"), ValueError),
    ((), ValueError),
    (None, TypeError),
])
def test_a_result_without_exactly_three_items_changes_nothing(monkeypatch, holder, result, error):
    for field, previous in zip(FIELDS, ("old-id", "old-plan", True)):
        monkeypatch.setattr(holder_module, field, previous)
    connector_returning(monkeypatch, result)

    with pytest.raises(error):
        profile.get_and_save()

    assert values(holder_module) == ("old-id", "old-plan", True)


def test_a_failing_connector_passes_through_and_no_setter_runs(monkeypatch, holder):
    def get():
        raise ConnectionError("platform unreachable")

    monkeypatch.setattr(profile, "user_profile", types.SimpleNamespace(get=get))
    with pytest.raises(ConnectionError, match="platform unreachable"):
        profile.get_and_save()
    assert values(holder_module) == (None, None, None)


def test_a_failing_setter_stops_the_steps_after_it(monkeypatch, holder):
    connector_returning(monkeypatch, ("u-7", "pro", True))

    def refuse(value):
        raise RuntimeError("read-only")

    monkeypatch.setattr(holder_module, "set_plan_name", refuse)
    with pytest.raises(RuntimeError, match="read-only"):
        profile.get_and_save()
    assert values(holder_module) == ("u-7", None, None)


@pytest.mark.parametrize("state, loaded", [
    ((None, None, None), False),
    (("u-7", "pro", False), True),
    (("", 0, False), True),
    ((None, "pro", False), False),
    (("u-7", None, False), False),
    (("u-7", "pro", None), False),
])
def test_is_loaded_counts_only_none_as_missing(holder, monkeypatch, state, loaded):
    for field, value in zip(FIELDS, state):
        monkeypatch.setattr(holder_module, field, value)
    assert profile.is_loaded() is loaded


def test_is_loaded_reads_the_holder_at_every_call(holder, monkeypatch):
    holder_module.set_id("u-7")
    holder_module.set_plan_name("pro")
    assert profile.is_loaded() is False
    holder_module.set_error_logging(False)
    assert profile.is_loaded() is True


@pytest.mark.parametrize("missing", FIELDS)
def test_a_holder_without_one_attribute_fails_instead_of_answering(monkeypatch, missing):
    present = {field: None for field in FIELDS if field != missing}
    monkeypatch.setattr(profile, "user_profile_data", types.SimpleNamespace(**present))
    with pytest.raises(AttributeError):
        profile.is_loaded()


@pytest.fixture
def logged_in_platform(tmp_path, monkeypatch):
    """The fake platform, with its address stored as the API settings and an account logged in."""
    monkeypatch.setenv("ZIMRA_HOME", str(tmp_path))
    from zimra.__internal.data.persistance import api

    with fake_platform() as platform:
        persistance_config.create_tables()
        api.save("1.0", platform.url, platform.url.replace("http", "ws") + "/ws")
        accounts.save("ada", platform.token)
        yield platform
    persistance_config.session.remove()


def test_get_and_save_loads_the_platform_profile_with_the_stored_token(logged_in_platform, holder):
    logged_in_platform.profile = {"user_id": "user-42", "plan_name": "team", "error_logging": False}

    returned = profile.get_and_save()

    assert values(returned) == ("user-42", "team", False)
    assert profile.is_loaded() is True
    (request,) = logged_in_platform.requests
    assert (request.method, request.path) == ("GET", "/users/profile/")
    assert request.header("Authorization") == "Token " + logged_in_platform.token
    assert connectors_config.API_BASE_URL == logged_in_platform.url


def test_a_profile_request_with_a_rejected_token_raises_and_loads_nothing(logged_in_platform, holder):
    from zimra.__internal.connectors import exceptions

    accounts.update("stale-token", "ada")
    with pytest.raises(exceptions.Unauthorized, match="invalid token"):
        profile.get_and_save()
    assert profile.is_loaded() is False


@pytest.mark.parametrize("reply", [
    Reply(200, raw=b"<html><body>maintenance</body></html>", content_type="text/html"),
    Reply(200, {"user_id": "user-42", "plan_name": "team"}),
    Reply(200, ["user-42", "team", False]),
])
def test_a_success_reply_without_the_profile_raises_the_platform_error(logged_in_platform, holder, reply):
    from zimra.__internal.connectors import exceptions

    logged_in_platform.script("GET", "/users/profile/", reply)
    with pytest.raises(exceptions.UnkownServerError):
        profile.get_and_save()
    assert profile.is_loaded() is False
