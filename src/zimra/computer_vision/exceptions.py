"""Errors of computer-vision media and readers, each built from one message."""
from zimra.exceptions import ZimraException


class BadVideoFilename(ZimraException):
    pass


class VideoReadError(ZimraException):
    pass


class ImageReadError(ZimraException):
    pass


class OCRNotFound(ZimraException):
    pass


class GPUNotFound(ZimraException):
    pass


class MPSNotFound(ZimraException):
    pass
