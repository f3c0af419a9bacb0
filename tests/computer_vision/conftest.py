import sys

import pytest

from fakes import ocr_models


@pytest.fixture
def fake_keras_ocr(monkeypatch):
    """Installs a fake keras_ocr; the test sets its boxes and words."""

    def install(box_groups=(), words=()):
        package = ocr_models.keras_ocr(box_groups, list(words))
        monkeypatch.setitem(sys.modules, "keras_ocr", package)
        return package

    return install


@pytest.fixture
def fake_transformers(monkeypatch):
    package = ocr_models.transformers()
    monkeypatch.setitem(sys.modules, "transformers", package)
    monkeypatch.setitem(sys.modules, "transformers.utils", package.utils)
    return package
