"""Clients of the local container engine.

Each call makes a new client and nobody keeps one: the engine may be
restarted between two commands, and a fresh client finds it again. The
engine's address and TLS settings come from the environment (DOCKER_HOST,
DOCKER_TLS_VERIFY, DOCKER_CERT_PATH), as for the engine's own program, and
the API version is agreed with the engine when the client is made.
"""


def get(low_level=False):
    """The engine's high-level client, or its API client with `low_level`."""
    # The engine's library loads with the first client, not with its importers.
    import docker

    engine = docker.from_env()
    return engine.api if low_level else engine
