"""Failures of the local stores."""


class AccountDoesNotExist(Exception):
    def __init__(self, message):
        super().__init__(message)
        self.message = message


class AlgorithmAlreadyExists(Exception):
    def __init__(self, message):
        super().__init__(message)
        self.message = message


class DamagedDatabase(Exception):
    """The database file is not a readable SQLite database any more."""

    def __init__(self, path):
        message = (f"the local database {path} is damaged: run `zimra setup` to keep it aside "
                   f"and start a new one (you will need to log in again)")
        super().__init__(message)
        self.message = message
        self.path = path
