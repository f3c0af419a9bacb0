import argparse
import asyncio

import pytest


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
        asyncio.get_event_loop().run_until_complete(translator.translate())
        return translator

    return run
