"""The local database: one SQLite file that holds accounts, installed
algorithms and the API settings.

`session` is a thread-local session registry: the training thread's
out-of-memory notice asks the account store a question while the main thread
may be using its own session. Nothing is opened at import; the file and its
folder are made on the first connection, at the path of that moment.

A file that SQLite finds damaged is reported as `DamagedDatabase`, naming
its path, by every query; setup keeps such a file aside (`set_aside_if_damaged`)
and starts a new one.
"""

import os
import sqlite3
import time
from urllib.request import pathname2url

from sqlalchemy import create_engine, event
from sqlalchemy.orm import Session, scoped_session, sessionmaker
from sqlalchemy.pool import NullPool
from sqlalchemy.schema import CreateTable
from sqlalchemy.util import ThreadLocalRegistry

from zimra.__internal.data import config as data_config
from zimra.__internal.data.persistance.exceptions import DamagedDatabase, is_damage
from zimra.__internal.data.persistance.models import Base

PRIVATE_FOLDER_MODE = 0o700
PRIVATE_FILE_MODE = 0o600


def _keep_private(path, mode):
    if os.stat(path).st_mode & 0o077:
        os.chmod(path, mode)


def _connect():
    folder = data_config.get_database_folder_path()
    os.makedirs(folder, mode=PRIVATE_FOLDER_MODE, exist_ok=True)
    _keep_private(folder, PRIVATE_FOLDER_MODE)
    path = data_config.get_database_path()
    # The file holds tokens: create it readable by its owner only before
    # SQLite opens it (SQLite would create it with the umask's mode).
    descriptor = os.open(path, os.O_RDWR | os.O_CREAT, PRIVATE_FILE_MODE)
    os.close(descriptor)
    _keep_private(path, PRIVATE_FILE_MODE)
    # A thread's session may be collected, and its connection closed, on
    # another thread after the first one ended.
    return sqlite3.connect(path, check_same_thread=False)


# A connection per transaction, so that the path is read when it is used.
engine = create_engine("sqlite://", creator=_connect, poolclass=NullPool)


@event.listens_for(engine, "connect")
def _ensure_tables(connection, record):
    # Lookups made before setup find empty tables instead of failing.
    cursor = connection.cursor()
    try:
        for table in Base.metadata.sorted_tables:
            statement = CreateTable(table, if_not_exists=True).compile(dialect=engine.dialect)
            cursor.execute(str(statement))
    finally:
        cursor.close()


@event.listens_for(engine, "handle_error")
def _report_damage(context):
    if is_damage(context.original_exception):
        return DamagedDatabase(data_config.get_database_path())
    return None


class StoreSession(Session):
    def query(self, *entities, **kwargs):
        # Another process (a login or logout in a second terminal) may have
        # changed a record this session already holds: read it afresh. The
        # stores commit every change at once, so nothing unsaved is lost.
        return super().query(*entities, **kwargs).populate_existing()

    def commit(self):
        try:
            super().commit()
        except BaseException:
            # Leave the session usable for the next operation.
            try:
                self.rollback()
            except Exception:
                pass
            raise

    def delete(self, instance):
        # Deleting what is not stored leaves the store as asked.
        if instance is None:
            return
        super().delete(instance)


class _ClosedWithItsThread:
    """Holds the session of one thread. Nothing else refers to the holder,
    so it goes as soon as its thread ends, and closes the session then. The
    session itself can't be left to go on its own: it and its transaction
    refer to each other, and only the cyclic collector would ever close
    its database connection (every worker thread that reads the stored
    account opens one)."""

    __slots__ = ("session",)

    def __init__(self, store_session):
        self.session = store_session

    def __del__(self):
        try:
            self.session.close()
        except Exception:
            # An ending thread or interpreter has no one to tell.
            pass


class _ThreadSessions(ThreadLocalRegistry):
    def __call__(self):
        try:
            return self.registry.value.session
        except AttributeError:
            store_session = self.createfunc()
            self.registry.value = _ClosedWithItsThread(store_session)
            return store_session

    def set(self, obj):
        self.registry.value = _ClosedWithItsThread(obj)


session = scoped_session(sessionmaker(bind=engine, class_=StoreSession))
session.registry = _ThreadSessions(session.session_factory)


def create_tables():
    Base.metadata.create_all(engine)


def _move_without_replacing(source, target):
    # A hard link fails where the target exists, so no earlier file kept
    # aside is ever replaced.
    try:
        os.link(source, target)
    except FileExistsError:
        raise
    except OSError:
        if os.path.lexists(target):
            raise FileExistsError(target) from None
        os.rename(source, target)
        return
    os.remove(source)


def set_aside_if_damaged():
    """Moves a damaged database file aside to a time-stamped name in its
    folder, so that the next connection starts a new database. Returns the
    new path, or None when the file is missing or not known to be damaged."""
    path = data_config.get_database_path()
    if not os.path.isfile(path):
        return None
    # Nothing of this thread may keep the old file open.
    session.remove()
    # Read-only, so that the file kept aside is the file as it was found.
    # What stops that reading other than damage (a lock, a journal to roll
    # back first) is left to the ordinary connection, which reports it.
    try:
        connection = sqlite3.connect(f"file:{pathname2url(path)}?mode=ro", uri=True)
        try:
            answer = connection.execute("PRAGMA quick_check").fetchall()
        finally:
            connection.close()
    except sqlite3.Error as error:
        if not is_damage(error):
            return None
        answer = None
    if answer == [("ok",)]:
        return None
    stamp = time.strftime("%Y%m%d-%H%M%S")
    attempt = 1
    while True:
        aside = f"{path}.damaged-{stamp}" + (f"-{attempt}" if attempt > 1 else "")
        try:
            _move_without_replacing(path, aside)
            break
        except FileExistsError:
            attempt += 1
    return aside
