"""Setup step of Linux computers, run last by the setup command.

Algorithms run in containers on Linux, and the container engine is set up by
its own installer, so nothing further is changed on the machine here.
"""
from zimra.__internal.utils import log


def run_setup():
    log.info("done")
