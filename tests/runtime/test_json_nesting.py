"""The nesting count of JSON text (json_nesting.hpp) that every reader of
outside JSON checks first: only brackets outside strings count, in pieces
split anywhere."""
import pytest

from zimra import _runtime_probe as probe


@pytest.mark.parametrize("text, deepest", [
    ("", 0),
    ("1", 0),
    ("[]", 1),
    ('{"a": [1, {"b": []}]}', 4),
    ("[[]][[[]]]", 3),
    ('["[[[", "{{"]', 1),
    ('["\\"[[[", "\\\\", [[]]]', 3),
    ('"\\\\"[[', 2),
    ("]]]]]][[", 2),
    ("[" * 512, 512),
    ("[" * 513 + "]" * 513, 513),
    ('"' + "[" * 1000, 0),
])
def test_only_brackets_outside_strings_count(text, deepest):
    assert probe.json_nesting([text]) == (deepest, deepest > 512)
    # Split anywhere, an escape or a quote cut in two included.
    for cut in range(len(text) + 1) if len(text) < 40 else (1, len(text) // 2):
        assert probe.json_nesting([text[:cut], text[cut:]]) == (deepest, deepest > 512)
