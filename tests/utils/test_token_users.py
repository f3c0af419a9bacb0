"""Whatever carries the stored token never leaves without one: the login check
of the request and the WebSocket client holds under `python -O` too, unlike
the command preconditions, which are plain assertions."""
import textwrap

import pytest

from fakes.processes import run_python

BUILDERS = {
    "request": "from zimra.__internal.utils import http\n"
               "http.HttpRequest('http://127.0.0.1:9/echo/', with_auth=True)",
    "websocket": "from zimra.__internal.utils import websocket\n"
                 "websocket.AsyncWebsocketClient('ws://127.0.0.1:9/', print, with_auth=True)",
}


@pytest.mark.parametrize("flags", [[], ["-O"]], ids=["plain", "optimised"])
@pytest.mark.parametrize("builder", sorted(BUILDERS))
def test_no_token_user_is_built_without_a_stored_account(builder, flags, tmp_path):
    script = textwrap.dedent(
        """
        try:
        {build}
        except AssertionError as failure:
            print("refused:", failure)
        else:
            print("built")
        """
    ).format(build=textwrap.indent(BUILDERS[builder], "    "))
    done = run_python(script, *flags, check=False, ZIMRA_HOME=str(tmp_path))
    assert (done.returncode, done.stdout) == (0, "refused: you are not logged in\n"), done.stderr
