"""Shorter polls for end-to-end runs in a child process: the machine
agent's sessions look at their workers, and the dataset connector at the
platform's manifest task, `factor` times as often, so that a training start
takes a fraction of a second instead of many seconds."""
import asyncio
import time
import types


def scaled(module, name, factor):
    """A stand-in for `module` whose function `name` sleeps `factor` times shorter."""
    copy = types.SimpleNamespace(**{key: getattr(module, key) for key in dir(module) if not key.startswith("__")})
    sleep = getattr(module, name)
    setattr(copy, name, lambda seconds, *rest: sleep(seconds / factor, *rest))
    return copy


def install(factor):
    from zimra.__internal.connectors import dataset, machines

    machines.asyncio = scaled(asyncio, "sleep", factor)
    dataset.time = scaled(time, "sleep", factor)
