"""Errors of the computer-vision readers, each built from one message string."""


class OCRNotFound(Exception):
    pass


class GPUNotFound(Exception):
    pass


class MPSNotFound(Exception):
    pass
