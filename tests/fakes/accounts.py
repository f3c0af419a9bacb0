"""A platform account stored on this computer, the way login stores it."""
from zimra.__internal.data.persistance import accounts, config as persistance_config
from zimra.__internal.data.user import authentication


def log_in(token, username="ada", project_key=None):
    authentication.save_authorization_token(username, token)
    if project_key is not None:
        accounts.update_project(project_key)


def forget_database_session():
    persistance_config.session.remove()
