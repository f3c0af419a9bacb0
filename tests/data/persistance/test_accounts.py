import threading

import pytest
from sqlalchemy.orm import Session

from zimra.__internal.data.persistance import accounts
from zimra.__internal.data.persistance import config as database
from zimra.__internal.data.persistance import exceptions
from zimra.__internal.data.persistance.models import Account
from fakes.processes import run_python



def stored():
    """What the file holds, read past the shared session's cache."""
    with Session(database.engine) as own:
        return sorted(
            (a.username, a.token, a.is_main, a.project_key) for a in own.query(Account).all()
        )


def test_an_empty_store_has_no_account(home):
    assert accounts.get() is None
    assert accounts.get("ada") is None
    assert accounts.get("") is None
    assert accounts.at_least_one_exists() is False


# Each case: accounts stored first (username, token, is_main), the operation,
# then either the failure it raises or what the store holds afterwards.
CASES = [
    pytest.param(
        [],
        lambda: accounts.save("ada", "t1"),
        None,
        [("ada", "t1", True, None)],
        id="save-new-is-main-by-default",
    ),
    pytest.param(
        [("ada", "t1", True)],
        lambda: accounts.save(username="ada", token="t2", is_main=False),
        (exceptions.AlgorithmAlreadyExists, "the account ada already exists"),
        [("ada", "t1", True, None)],
        id="save-existing-name-refused",
    ),
    pytest.param(
        [("ada", "t1", True)],
        lambda: accounts.save("", "t2"),
        (exceptions.AlgorithmAlreadyExists, "the account  already exists"),
        [("ada", "t1", True, None)],
        id="save-empty-name-checks-main-account",
    ),
    pytest.param(
        [("ada", "t1", False)],
        lambda: accounts.save("", "t2"),
        None,
        [("", "t2", True, None), ("ada", "t1", False, None)],
        id="save-empty-name-without-main-account",
    ),
    pytest.param(
        [("ada", "t1", False)],
        lambda: accounts.update("t2"),
        (exceptions.AccountDoesNotExist, "the account None does not exist"),
        [("ada", "t1", False, None)],
        id="update-without-main-account",
    ),
    pytest.param(
        [("ada", "t1", True)],
        lambda: accounts.update("t2", "bob"),
        (exceptions.AccountDoesNotExist, "the account bob does not exist"),
        [("ada", "t1", True, None)],
        id="update-unknown-name",
    ),
    pytest.param(
        [("ada", "t1", True)],
        lambda: accounts.update("t2"),
        None,
        [("ada", "t2", True, None)],
        id="update-main-account-token",
    ),
    pytest.param(
        [("ada", "t1", True), ("bob", "t2", False)],
        lambda: accounts.update(token="t3", username="bob"),
        None,
        [("ada", "t1", True, None), ("bob", "t3", True, None)],
        id="update-named-marks-it-main-and-keeps-other-main",
    ),
    pytest.param(
        [("ada", "t1", True)],
        lambda: accounts.update("t2", "ada", False),
        None,
        [("ada", "t2", False, None)],
        id="update-clears-main-mark",
    ),
    pytest.param(
        [("ada", "t1", True), ("bob", "t2", False)],
        lambda: accounts.update_project("p-1"),
        None,
        [("ada", "t1", True, "p-1"), ("bob", "t2", False, None)],
        id="update-project-of-main-account",
    ),
    pytest.param(
        [("ada", "t1", False)],
        lambda: accounts.update_project(project_key="p-1"),
        None,
        [("ada", "t1", False, None)],
        id="update-project-without-main-account-does-nothing",
    ),
    pytest.param(
        [("ada", "t1", True), ("bob", "t2", False)],
        lambda: accounts.remove(),
        None,
        [("bob", "t2", False, None)],
        id="remove-main-account",
    ),
    pytest.param(
        [("ada", "t1", True), ("bob", "t2", False)],
        lambda: accounts.remove(username="bob"),
        None,
        [("ada", "t1", True, None)],
        id="remove-named-account",
    ),
    pytest.param(
        [("ada", "t1", True)],
        lambda: accounts.remove("ghost"),
        (exceptions.AccountDoesNotExist, "the account ghost does not exist"),
        [("ada", "t1", True, None)],
        id="remove-unknown-name",
    ),
    pytest.param(
        [("ada", "t1", False)],
        lambda: accounts.remove(),
        (exceptions.AccountDoesNotExist, "the account None does not exist"),
        [("ada", "t1", False, None)],
        id="remove-without-main-account",
    ),
]


@pytest.mark.parametrize("before, operation, failure, after", CASES)
def test_store_operations(home, before, operation, failure, after):
    for username, token, is_main in before:
        accounts.save(username, token, is_main)
    if failure is None:
        assert operation() is None
    else:
        cls, message = failure
        with pytest.raises(cls) as raised:
            operation()
        assert str(raised.value) == message
    assert stored() == after


@pytest.mark.parametrize(
    "before, main, exists",
    [
        ([], None, False),
        ([("ada", "t1", False)], None, True),
        ([("ada", "t1", True)], "ada", True),
        ([("ada", "t1", False), ("bob", "t2", True)], "bob", True),
    ],
)
def test_lookups_find_the_main_account_without_a_name(home, before, main, exists):
    for username, token, is_main in before:
        accounts.save(username, token, is_main)
    for lookup in (accounts.get(), accounts.get(""), accounts.get(username=None)):
        assert (lookup.username if lookup else None) == main
    assert accounts.at_least_one_exists() is exists
    for username, token, _ in before:
        assert accounts.get(username).token == token


def test_database_failures_reach_the_caller_unchanged(home, monkeypatch):
    failure = RuntimeError("disk full")

    class FailingCommit:
        def __init__(self, real):
            self.real = real

        def __getattr__(self, name):
            return getattr(self.real, name)

        def commit(self):
            raise failure

    monkeypatch.setattr(accounts, "session", FailingCommit(database.session))
    with pytest.raises(RuntimeError) as raised:
        accounts.save("ada", "t1")
    assert raised.value is failure
    assert stored() == []


def test_accounts_persist_across_processes(home):
    write = (
        "from zimra.__internal.data.persistance import accounts\n"
        "accounts.save('ada', 'secret-token')\n"
        "accounts.update_project('p-9')\n"
    )
    read = (
        "from zimra.__internal.data.persistance import accounts\n"
        "a = accounts.get('ada')\n"
        "print(a.token, a.project_key, accounts.at_least_one_exists())\n"
    )
    run_python(write, ZIMRA_HOME=str(home))
    done = run_python(read, ZIMRA_HOME=str(home))
    assert done.stdout.split() == ["secret-token", "p-9", "True"]
    assert accounts.get().token == "secret-token"


def test_another_thread_can_ask_while_the_main_thread_holds_its_session(home):
    accounts.save("ada", "t1")
    assert accounts.get().username == "ada"  # the main thread's session is now in use
    answers = []
    worker = threading.Thread(target=lambda: answers.append(accounts.at_least_one_exists()))
    worker.start()
    worker.join(10)
    assert answers == [True]
    accounts.remove()
    assert accounts.at_least_one_exists() is False


def test_a_change_made_by_another_process_is_seen_by_a_running_one(home):
    accounts.save("ada", "old-token")
    held = accounts.get()  # kept, as a long-running caller would
    assert held.token == "old-token"
    change = (
        "from zimra.__internal.data.persistance import accounts\n"
        "accounts.update('new-token', 'ada')\n"
    )
    run_python(change, ZIMRA_HOME=str(home))
    assert accounts.get().token == "new-token"
