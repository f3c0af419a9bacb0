"""Credential connector: turns a username and a password into a platform token."""

from zimra.__internal.connectors import config
from zimra.__internal.connectors import errors
from zimra.__internal.connectors import exceptions
from zimra.__internal.utils.http import HttpRequest


def login(username, password):
    request = HttpRequest(
        config.API_BASE_URL + "/auth/login/",
        data={"username": username, "password": password},
        retry=True,
    )
    status_code, response_data = request.post()
    # A refused login raises here with the platform's own message.
    errors.__raise_request_errors_if_present(status_code, response_data)
    token = response_data.get("token") if isinstance(response_data, dict) else None
    if not isinstance(token, str) or not token:
        raise exceptions.UnkownServerError("the platform accepted the login but sent no token")
    return token
