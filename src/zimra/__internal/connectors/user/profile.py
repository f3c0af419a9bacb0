"""Profile connector: the logged-in user's profile from the platform."""

from zimra.__internal.connectors import config
from zimra.__internal.connectors import errors
from zimra.__internal.connectors import exceptions
from zimra.__internal.utils.http import HttpRequest

_FIELDS = ("user_id", "plan_name", "error_logging")


def get():
    """The user id, the plan name and the error-logging setting, in this order."""
    request = HttpRequest(config.API_BASE_URL + "/users/profile/", with_auth=True, retry=True)
    status_code, response_data = request.get()
    errors.__raise_request_errors_if_present(status_code, response_data)
    # A 200 that is not the profile (a proxy's HTML page reads as {}) is the
    # platform's failure, not a missing key of ours.
    if not isinstance(response_data, dict) or any(field not in response_data for field in _FIELDS):
        raise exceptions.UnkownServerError("the platform answered without the user's profile")
    return tuple(response_data[field] for field in _FIELDS)
