import pytest


@pytest.fixture
def platform(monkeypatch, sign_in):
    """The fake platform as the configured API address, with its token
    signed in for the HTTP helper (kept as `platform.credentials`)."""
    from fakes.platform import FakePlatform
    from zimra.__internal.connectors import config
    from zimra.__internal.utils import http

    with FakePlatform() as running:
        # Set in the module's namespace so that undoing it restores the
        # configured value.
        monkeypatch.setitem(config.__dict__, "API_BASE_URL", running.url)
        running.credentials = sign_in(http, token=running.token)
        yield running
