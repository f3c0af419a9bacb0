"""Errors of the platform API, one class per kind of refused request.

Each is built from the one message that the platform's reply yields.
"""


class BadRequest(Exception):
    pass


class Unauthorized(Exception):
    pass


class Forbidden(Exception):
    pass


class NotFound(Exception):
    pass


# Spelt as callers spell it.
class UnkownServerError(Exception):
    pass
