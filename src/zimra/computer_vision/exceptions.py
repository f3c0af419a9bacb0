"""Errors of computer-vision media, each built from one message."""
from zimra.exceptions import ZimraException


class BadVideoFilename(ZimraException):
    pass


class VideoReadError(ZimraException):
    pass
