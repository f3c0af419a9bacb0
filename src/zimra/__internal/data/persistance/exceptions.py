"""Failures of the local stores."""


class AccountDoesNotExist(Exception):
    def __init__(self, message):
        super().__init__(message)
        self.message = message


class AlgorithmAlreadyExists(Exception):
    def __init__(self, message):
        super().__init__(message)
        self.message = message
