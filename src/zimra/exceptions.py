"""Errors of the algorithm folders, each built from one message string."""


class AlgorithmVersionNotFound(Exception):
    pass


class BadWeightsTagFormat(Exception):
    pass


class WeightsNotFound(Exception):
    pass


class DatasetNotFound(Exception):
    pass
