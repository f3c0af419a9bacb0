"""Profile connector: the logged-in user's profile from the platform."""

from zimra.__internal.connectors import config
from zimra.__internal.connectors import errors
from zimra.__internal.utils.http import HttpRequest


def get():
    """The user id, the plan name and the error-logging setting, in this order."""
    request = HttpRequest(config.API_BASE_URL + "/users/profile/", with_auth=True, retry=True)
    status_code, response_data = request.get()
    errors.__raise_request_errors_if_present(status_code, response_data)
    return response_data["user_id"], response_data["plan_name"], response_data["error_logging"]
