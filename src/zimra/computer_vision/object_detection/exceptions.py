"""Errors of object detection, each built from one message."""
from zimra.exceptions import ZimraException


class DetectionError(ZimraException):
    pass
