"""The frames the platform sends an object-detection inference session over
the machine WebSocket, and the type prefixes of what the agent answers."""
from zimra.__internal.connectors import constants as c

PREFIX = "TRAINING_SESSION_EXPERIMENT_API_"
OWN = f"{c.OBJECT_DETECTION}_{c.INFERENCE_SESSION}_"


def frame(command, channel, args=None, subfield=None):
    content = {"command": command, "args": args}
    if subfield is not None:
        content["subfield"] = subfield
    return {"namespace": c.INFERENCE_SESSION, "channel_name": channel, "content": content}
