from http import HTTPStatus

import pytest

from zimra.__internal.connectors import errors, exceptions

raise_request_errors_if_present = getattr(errors, "__raise_request_errors_if_present")

UNKNOWN = ("an unkown error occured in our servers. If this keeps happening, please contact us at "
           + errors.SUPPORT_EMAIL)


@pytest.mark.parametrize(
    "status, body, exception, message",
    [
        # the two shapes of an error body
        (404, {"error": "dataset not found"}, "NotFound", "dataset not found"),
        (400, {"error": "bad key", "name": ["too long"]}, "BadRequest", "bad key"),
        (400, {"a": ["m1", "m2"], "b": ["m3"]}, "BadRequest", "m1 m2 m3 "),
        (403, {"project": ["not yours"]}, "Forbidden", "not yours "),
        (401, {}, "Unauthorized", ""),
        (401, {"a": []}, "Unauthorized", ""),
        (HTTPStatus.FORBIDDEN, {"error": "no"}, "Forbidden", "no"),
        # only 200 is a success, and the fixed text never comes from the body
        (500, {"error": "database down"}, "UnkownServerError", UNKNOWN),
        (201, {"uuid": "m-1"}, "UnkownServerError", UNKNOWN),
        (204, {}, "UnkownServerError", UNKNOWN),
        (302, {}, "UnkownServerError", UNKNOWN),
        (409, {"error": "conflict"}, "UnkownServerError", UNKNOWN),
        # bodies of other shapes still give a text, and the status picks the class
        (400, {"name": "too long"}, "BadRequest", "too long "),
        (400, {"specifications": {"cpu": ["required"]}}, "BadRequest", "required "),
        (400, {"a": [1, ["x"], None]}, "BadRequest", "1 x "),
        (404, {"error": ["gone", "away"]}, "NotFound", "gone away"),
        (404, {"error": None}, "NotFound", ""),
        (404, ["m1", "m2"], "NotFound", "m1 m2 "),
        (404, "not found", "NotFound", "not found"),
        (404, None, "NotFound", ""),
        (404, 7, "NotFound", "7"),
    ],
)
def test_error_replies_raise_their_exception(status, body, exception, message):
    with pytest.raises(Exception) as raised:
        raise_request_errors_if_present(status, body)

    assert type(raised.value) is getattr(exceptions, exception)
    assert raised.value.args == (message,)


@pytest.mark.parametrize("status", [200, HTTPStatus.OK])
def test_200_is_a_success_whatever_the_body(status):
    assert raise_request_errors_if_present(status, {"error": "ignored"}) is None
    assert raise_request_errors_if_present(status, None) is None


def test_classes_are_fetched_when_raising(monkeypatch):
    class Replacement(Exception):
        pass

    monkeypatch.setattr(exceptions, "NotFound", Replacement)
    with pytest.raises(Replacement, match="^gone$"):
        raise_request_errors_if_present(404, {"error": "gone"})
