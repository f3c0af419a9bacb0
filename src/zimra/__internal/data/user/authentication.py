"""Credential store: the platform token of the account logged in here.

The token lives on the account record of the account store, so being logged
in (an account is stored) and holding a token are one and the same fact.
"""

from zimra.__internal.data.persistance import accounts as accounts_persistance
from zimra.__internal.data.persistance import config as persistance_config
from zimra.__internal.data.persistance import exceptions
from zimra.__internal.data.persistance import models


def save_authorization_token(username, token):
    accounts_persistance.save(username, token)


def get_authorization_token():
    account = accounts_persistance.get()
    if account is None:
        raise exceptions.AccountDoesNotExist("you are not logged in")
    return account.token


def remove_authorization_token():
    # Every stored account goes, not only the main one: afterwards nothing
    # counts as logged in. Logging out twice is harmless.
    session = persistance_config.session
    for account in session.query(models.Account).all():
        session.delete(account)
    session.commit()
