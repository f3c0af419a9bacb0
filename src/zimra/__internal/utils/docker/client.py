"""Clients of the local container engine.

Each call makes a new client and nobody keeps one: the engine may be
restarted between two commands, and a fresh client finds it again. The
engine's address and TLS settings come from the environment (DOCKER_HOST,
DOCKER_TLS_VERIFY, DOCKER_CERT_PATH), as for the engine's own program, and
the API version is agreed with the engine when the client is made.
"""

import os

from zimra.__internal.utils.docker.exceptions import DockerEngineUnreachable


def engine_address():
    """Where the client looks for the engine: DOCKER_HOST, else the
    engine's usual socket (named pipe on Windows)."""
    return os.environ.get("DOCKER_HOST") or (
        "npipe:////./pipe/docker_engine" if os.name == "nt" else "unix:///var/run/docker.sock")


def _reason(error):
    # The system's own words (no such file, permission denied, connection
    # refused) are deepest in the chain the client library builds.
    seen = set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        if isinstance(error, OSError) and error.strerror:
            return error.strerror
        for arg in getattr(error, "args", ()):
            if isinstance(arg, BaseException) and id(arg) not in seen:
                found = _reason(arg)
                if found:
                    return found
        error = error.__cause__ or error.__context__
    return None


def get(low_level=False):
    """The engine's high-level client, or its API client with `low_level`."""
    # The engine's library loads with the first client, not with its importers.
    import docker
    import requests

    try:
        engine = docker.from_env()
    except docker.errors.DockerException as error:
        if not isinstance(error.__cause__, (requests.ConnectionError, requests.Timeout)):
            raise
        reason = _reason(error.__cause__)
        message = f"the container engine is not reachable at {engine_address()}"
        raise DockerEngineUnreachable(message + (f" ({reason})" if reason else "")) from error
    return engine.api if low_level else engine
