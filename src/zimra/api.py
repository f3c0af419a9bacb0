"""The request side shared by every deep-learning algorithm client.

An algorithm server answers each control request with a JSON object; a
reply holding the key "error" is a refusal, whatever its status code.
"""
from abc import ABC


# Connecting to a server on this machine or the local network is quick; the
# answer itself (loading weights, detecting a large image) may take long, so
# reading is not timed out.
CONNECT_TIMEOUT = 10


class DeepLearningAPI(ABC):
    def __init__(self, name, version="default"):
        self.name = name
        self.version = version

    def set_version(self, version):
        self.version = version

    def call_api(self, url, data=None):
        """POSTs `data` as JSON (no body without it) and returns the pair
        (reply mapping, status code). A reply that is not a JSON object
        becomes an "error" reply, so it is never taken for success."""
        # Imported at the first call: importing the API costs nothing until
        # an algorithm is asked something.
        import requests

        response = requests.post(url, json=data, timeout=(CONNECT_TIMEOUT, None))
        try:
            reply = response.json()
        except ValueError:
            reply = None
        if not isinstance(reply, dict):
            reply = {"error": "the algorithm server answered " + url + " with status "
                     + str(response.status_code) + " and no JSON object"}
        return reply, response.status_code

    def raise_call_error(self, reply, cls):
        raise cls(str(reply["error"]))
