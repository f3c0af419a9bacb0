"""The API settings that setup stores: version and the two base URLs."""

from zimra.__internal.data.persistance.config import session
from zimra.__internal.data.persistance.models import ApiSettings


def save(version, api_base_url, ws_api_base_url):
    # One record: a new setup replaces what the previous one stored.
    settings = get()
    if settings is None:
        settings = ApiSettings()
        session.add(settings)
    settings.version = version
    settings.api_base_url = api_base_url
    settings.ws_api_base_url = ws_api_base_url
    session.commit()


def get():
    """The stored settings, or None before setup has stored any."""
    return session.query(ApiSettings).order_by(ApiSettings.id).first()
