"""Errors of algorithms as a whole and of their folders, each built from one
message."""


class ZimraException(Exception):
    def __init__(self, message):
        super().__init__(message)
        self.message = message


class AlgorithmVersionNotFound(ZimraException):
    pass


class AlgorithmWeightsLoadError(ZimraException):
    pass


class AlgorithmToCPUError(ZimraException):
    pass


class AlgorithmToGPUError(ZimraException):
    pass


class AlgorithmUnloadError(ZimraException):
    pass


class AlgorithmConfigError(ZimraException):
    pass


class BadAlgorithmInput(ZimraException):
    pass


class TrainingError(ZimraException):
    pass


class BadWeightsTagFormat(ZimraException):
    pass


class WeightsNotFound(ZimraException):
    pass


class DatasetNotFound(ZimraException):
    pass
