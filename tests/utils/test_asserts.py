import textwrap

import pytest

from zimra.__internal.data.persistance import accounts
from zimra.__internal.data.persistance import config as persistance_config
from zimra.__internal.utils import asserts
from fakes.processes import run_python


LOGIN_HINT = ")\n\n    Usage: zimra login\n"
SETUP_MESSAGE = "please run the zimra setup before running this command.\n\n    Usage: zimra setup\n"


def login_message():
    return (
        "authentication credentials were not provided. Please login first. (if you don't have an "
        "account, create one at " + asserts.SIGN_UP_URL + LOGIN_HINT
    )


@pytest.mark.parametrize("stored", [[("ada", "t1", True)], [("ada", "t1", True), ("bo", "t2", False)],
                                    [("bo", "t2", False)]])
def test_is_authenticated_passes_with_stored_accounts(home, stored):
    for username, token, is_main in stored:
        accounts.save(username, token, is_main)
    assert asserts.is_authenticated() is None


def test_is_authenticated_fails_with_the_login_hint_and_asks_again_every_time(home):
    with pytest.raises(AssertionError) as failure:
        asserts.is_authenticated()
    message = str(failure.value)
    assert message == login_message()
    assert message.startswith("authentication credentials were not provided. Please login first. "
                              "(if you don't have an account, create one at https://")

    accounts.save("ada", "t1")
    assert asserts.is_authenticated() is None
    accounts.remove("ada")
    with pytest.raises(AssertionError):
        asserts.is_authenticated()


def test_setup_completed_follows_the_system_folder(home):
    system_folder = home / ".zimra"
    with pytest.raises(AssertionError) as failure:
        asserts.setup_completed()
    assert str(failure.value) == SETUP_MESSAGE

    system_folder.mkdir()
    assert asserts.setup_completed() is None

    system_folder.rmdir()
    with pytest.raises(AssertionError) as failure:
        asserts.setup_completed()
    assert str(failure.value) == SETUP_MESSAGE


def test_a_failing_question_passes_through_unchanged(monkeypatch):
    class Broken:
        def at_least_one_exists(self):
            raise RuntimeError("database is locked")

        def system_folder_exists(self):
            raise KeyError("system_folder_path")

    monkeypatch.setattr(asserts, "accounts_persistance", Broken())
    monkeypatch.setattr(asserts, "data_config", Broken())
    with pytest.raises(RuntimeError, match="database is locked"):
        asserts.is_authenticated()
    with pytest.raises(KeyError):
        asserts.setup_completed()


def test_the_checks_print_nothing(home, capsys):
    for check in (asserts.is_authenticated, asserts.setup_completed):
        with pytest.raises(AssertionError):
            check()
    assert capsys.readouterr() == ("", "")


def test_optimised_interpreter_skips_both_checks_without_asking(tmp_path):
    script = textwrap.dedent(
        """
        from zimra.__internal.utils import asserts

        class Unreachable:
            def __getattr__(self, name):
                raise SystemExit("asked " + name)

        asserts.accounts_persistance = Unreachable()
        asserts.data_config = Unreachable()
        print(asserts.is_authenticated(), asserts.setup_completed())
        """
    )
    done = run_python(script, "-O", check=False, ZIMRA_HOME=str(tmp_path))
    assert (done.returncode, done.stdout) == (0, "None None\n"), done.stderr
