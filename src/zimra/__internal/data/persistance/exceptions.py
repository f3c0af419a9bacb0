"""Failures of the local stores."""

import sqlite3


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


# What SQLite answers for a file that is not a database, or one whose pages
# contradict each other (a truncated copy, a disk fault). A locked or
# read-only file is not damaged.
_DAMAGE_CODES = (sqlite3.SQLITE_CORRUPT, sqlite3.SQLITE_NOTADB)


def is_damage(error):
    """Whether the SQLite error `error` says the database file is damaged."""
    code = getattr(error, "sqlite_errorcode", None)
    return code is not None and code & 0xFF in _DAMAGE_CODES
