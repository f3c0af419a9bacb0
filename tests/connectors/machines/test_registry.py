"""Registering, removing and looking up a project's machines."""
import types

import pytest

from fakes.platform import Reply
from zimra.__internal.connectors import exceptions
from zimra.__internal.utils import http

SPECIFICATIONS = {"name": "box", "os": "Linux", "private_ip": "10.0.0.2", "public_ip": None,
                  "cpu": {"count": 8}, "gpus": [], "disk": {"total": 1}}


def test_register_posts_the_specifications_and_returns_the_uuid(machines, platform):
    platform.script("POST", "/projects/p-1/machines/register/", {"uuid": "abc", "name": "box"})

    assert machines.register("p-1", SPECIFICATIONS) == "abc"

    [request] = platform.requests
    assert (request.method, request.path) == ("POST", "/projects/p-1/machines/register/")
    assert request.json() == {"specifications": SPECIFICATIONS}
    assert request.header("Authorization") == f"Token {platform.token}"
    assert request.header("Content-Type") == "application/json"


def test_a_registered_machine_is_listed_fetched_and_removed(machines, platform):
    uuid = machines.register(7, SPECIFICATIONS)

    assert machines.get_all(7) == [{"uuid": uuid, "project_key": "7", "specifications": SPECIFICATIONS}]
    assert machines.get(uuid, 7)["specifications"] == SPECIFICATIONS
    assert machines.unregister(uuid, 7) is None
    assert machines.get_all(7) == []
    with pytest.raises(exceptions.NotFound, match="^machine not found$"):
        machines.get(uuid, 7)


@pytest.mark.parametrize(
    "call, method, path",
    [
        (lambda m: m.unregister("m-9", "p"), "POST", "/projects/p/machines/m-9/unregister/"),
        (lambda m: m.get("m-9", "p"), "GET", "/projects/p/machines/m-9/"),
        (lambda m: m.get_all(12), "GET", "/projects/12/machines/all/"),
        (lambda m: m.register(3, {}), "POST", "/projects/3/machines/register/"),
        # Ids are escaped: they can't reach another endpoint.
        (lambda m: m.get("../all", "p/x?y"), "GET", "/projects/p%2Fx%3Fy/machines/..%2Fall/"),
    ],
)
def test_each_call_asks_its_own_endpoint_with_an_empty_body(machines, platform, call, method, path):
    platform.route(method, "/{any*}", lambda r, p: {"uuid": "u"})

    call(machines)

    [request] = platform.requests
    assert (request.method, request.target) == (method, path)
    if "register" not in path:
        assert request.json() == {}


@pytest.mark.parametrize("call", [lambda m: m.get_all("p"), lambda m: m.get("u", "p")])
def test_a_reply_that_is_not_json_reads_as_empty(machines, platform, call):
    platform.route("GET", "/projects/p/{rest*}", lambda r, p: Reply(200, raw=b"<html>"))

    assert call(machines) == {}


@pytest.mark.parametrize(
    "reply, error, message",
    [
        (Reply(201, {"uuid": "u"}), exceptions.UnkownServerError, None),
        (Reply(500, {"error": "x"}), exceptions.UnkownServerError, None),
        (Reply(404, {"error": "no such project"}), exceptions.NotFound, "no such project"),
        (Reply(400, {"name": ["is taken", "is long"], "os": ["is odd"]}), exceptions.BadRequest,
         "is taken is long is odd "),
        (Reply(200, {"id": "u"}), KeyError, "uuid"),
        (Reply(200, raw=b"not json"), KeyError, "uuid"),
    ],
)
def test_registration_failures(machines, platform, reply, error, message):
    platform.script("POST", "/projects/p/machines/register/", reply)

    with pytest.raises(error) as raised:
        machines.register("p", SPECIFICATIONS)

    if message is not None and error is not KeyError:
        assert str(raised.value) == message
    if error is KeyError:
        assert raised.value.args == (message,)


def test_without_a_stored_account_nothing_is_sent(machines, platform):
    platform.credentials.logged_in = False

    with pytest.raises(AssertionError, match="^you are not logged in$"):
        machines.register("p", SPECIFICATIONS)

    assert platform.requests == []


def test_wrong_arguments_fail_before_any_request(machines, platform):
    with pytest.raises(TypeError):
        machines.get("only-one")
    with pytest.raises(TypeError):
        machines.register(project_key="p", specs={})

    assert platform.requests == []


def test_an_unreachable_platform_is_asked_again_until_it_answers(machines, platform, monkeypatch):
    pauses, lines = [], []
    monkeypatch.setattr(http, "time", types.SimpleNamespace(sleep=pauses.append))
    monkeypatch.setattr(http, "log", types.SimpleNamespace(error=lambda text, start="": lines.append(text),
                                                           info=lambda text, start="": None))
    platform.script("POST", "/projects/p/machines/register/", Reply(drop=True), Reply(drop=True), {"uuid": "u"})

    assert machines.register("p", SPECIFICATIONS) == "u"

    assert pauses == [5, 5]
    assert lines == [f"couldn't reach the platform at {platform.url}"] + \
        ["connection error. Retrying in 5 seconds..."] * 2
    assert len(platform.requests) == 3
