"""A stand-in for the machine agent module (`zimra.__internal.connectors.machines`)
for tests of its callers: the registry calls go to the platform as the agent's
do, and `MachineClient` records its life instead of opening a WebSocket.

Install it with `install(monkeypatch)` (or `install()` in a child
interpreter); once the agent module is part of the
tree, callers' tests can use the real one instead.
"""
import sys
import types

from zimra.__internal.connectors import config, errors
from zimra.__internal.utils.http import HttpRequest

NAME = "zimra.__internal.connectors.machines"


def _call(method, path, data=None):
    request = HttpRequest(config.API_BASE_URL + path, data=data or {}, with_auth=True, retry=True)
    status_code, response_data = getattr(request, method)()
    errors.__raise_request_errors_if_present(status_code, response_data)
    return response_data


def install(monkeypatch=None):
    module = types.ModuleType(NAME)
    module.clients = []

    module.register = lambda project_key, specifications: _call(
        "post", f"/projects/{project_key}/machines/register/", {"specifications": specifications})["uuid"]
    module.unregister = lambda machine_uuid, project_key: _call(
        "post", f"/projects/{project_key}/machines/{machine_uuid}/unregister/") and None
    module.get_all = lambda project_key: _call("get", f"/projects/{project_key}/machines/all/")
    module.get = lambda machine_uuid, project_key: _call(
        "get", f"/projects/{project_key}/machines/{machine_uuid}/")

    class MachineClient:
        def __init__(self, machine_uuid):
            self.machine_uuid = machine_uuid
            self.calls = []
            module.clients.append(self)

        def connect(self):
            self.calls.append("connect")
            print(f"agent connected as {self.machine_uuid}", flush=True)

        def listen(self):
            self.calls.append("listen")

    module.MachineClient = MachineClient
    if monkeypatch is None:
        sys.modules[NAME] = module
    else:
        monkeypatch.setitem(sys.modules, NAME, module)
    return module
