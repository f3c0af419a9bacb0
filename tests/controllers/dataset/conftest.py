import argparse
import asyncio

import pytest


@pytest.fixture(autouse=True)
def current_loop():
    """The pull and the translation run on the thread's current loop, as the
    agent's do; a test elsewhere that ran asyncio.run leaves none set."""
    try:
        asyncio.get_event_loop_policy().get_event_loop()
    except RuntimeError:
        asyncio.set_event_loop(asyncio.new_event_loop())


@pytest.fixture
def setup_module():
    from zimra.__internal.controllers.dataset import setup

    return setup


@pytest.fixture
def translate_cli(setup_module):
    """Runs the translation as the translate command does and returns the
    translator."""

    def run(source, target, label_format):
        args = argparse.Namespace(input=str(source), output=str(target), format=label_format)
        translator = setup_module.DatasetTranslator(args=args, from_cli=True)
        loop = asyncio.get_event_loop()
        loop.run_until_complete(translator.translate())
        # translate() only schedules the conversion; like the command, wait
        # for the task itself rather than for the order the loop runs it in.
        if translator.task is not None and not translator.task.done():
            loop.run_until_complete(asyncio.wait([translator.task]))
        return translator

    return run
