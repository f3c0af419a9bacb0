"""What a frame from the platform must be for the machine agent to handle it,
written out from the rules of the agent's frame checks, for the frames fuzz
target to hold the checks against. Kept plain on purpose: each rule once, in
the order the agent reads the frame."""
import math
import os

SESSION_NAMESPACES = ("INFERENCE_SESSION", "TRAINING_SESSION")


def _kind_is(value, kind):
    # JSON's kinds: true and false are no numbers.
    if isinstance(value, bool):
        return kind is bool
    return isinstance(value, kind)


def frame(decoded):
    """(the rule `decoded` breaks first or None, the channel to answer on or
    None, the args a START hands to its session checks or None). A rule is
    named by what the agent's message quotes."""
    if not isinstance(decoded, dict):
        return "not an object", None, None
    channel = decoded.get("channel_name")
    channel = channel if isinstance(channel, str) else None
    if "namespace" not in decoded:
        return '"namespace"', channel, None
    if decoded["namespace"] not in SESSION_NAMESPACES:
        return None, channel, None  # another namespace's frame: not the agent's to judge
    if channel is None:
        return '"channel_name"', None, None
    content = decoded.get("content")
    if not isinstance(content, dict):
        return '"content"', channel, None
    if not isinstance(content.get("command"), str):
        return '"command"', channel, None
    if "args" not in content:
        return '"args"', channel, None
    if content["command"] != "START":
        return None, channel, None
    if not isinstance(content.get("subfield"), str):
        return '"subfield"', channel, None
    args = content["args"]
    # A START's args reach the checks only once the session's key, project
    # and own arguments have been read from them.
    if isinstance(args, dict) and all(key in args for key in ("args", "key", "project_id")):
        return None, channel, args
    return None, channel, None


def ignored(decoded):
    """True for a frame of another namespace, of which nothing more is read."""
    return isinstance(decoded, dict) and "namespace" in decoded and decoded["namespace"] not in SESSION_NAMESPACES


def command(decoded):
    """What the handler takes of a frame the rules allow: its namespace,
    channel, command, the command's kind ("start", "stop" or "other"), args
    and, for START only, subfield."""
    content = decoded["content"]
    kind = {"START": "start", "STOP": "stop"}.get(content["command"], "other")
    return (decoded["namespace"], decoded["channel_name"], content["command"], kind, content["args"],
            content["subfield"] if kind == "start" else None)


def _folder_name(value):
    separators = "/\\" + (":" if os.name == "nt" else "")
    return value not in ("", ".", "..") and not any(mark in value for mark in "\0" + separators)


def start(args):
    """The rule a START's args break first, named as the refusal names it,
    or None when a session can use them."""
    session_args = args["args"]
    if isinstance(session_args, dict):
        if "download_parallel_files_count" in session_args:
            count = session_args["download_parallel_files_count"]
            if not _kind_is(count, int) or count < 1:
                return "download_parallel_files_count"
        if "update_interval" in session_args:
            interval = session_args["update_interval"]
            # Seconds a timer can wait: a float's worth, above 0.
            try:
                usable = (_kind_is(interval, int) or _kind_is(interval, float)) \
                    and math.isfinite(float(interval)) and interval > 0
            except OverflowError:
                usable = False
            if not usable:
                return "update_interval"
    names = [(args, "project_id", "project")]
    if isinstance(session_args, dict):
        names += [(session_args, "dataset", "dataset"), (session_args, "experiment", "experiment")]
        algorithm = session_args.get("algorithm")
        if isinstance(algorithm, dict):
            names += [(algorithm, "path_name", "algorithm name"),
                      (algorithm, "version_path_name", "algorithm version")]
    for holder, key, what in names:
        # Only text names a folder; other values are the session's to judge.
        if isinstance(holder.get(key), str) and not _folder_name(holder[key]):
            return what
    return None
