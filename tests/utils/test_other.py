import pytest

from zimra.__internal.utils.other import DictionaryObject


def test_entries_become_attributes_holding_the_same_objects():
    nested = {"inner": [1, 2]}
    record = {"name": "dataset", "options": nested, "with-hyphen": 3}
    wrapped = DictionaryObject(record)
    assert wrapped.name == "dataset"
    assert wrapped.options is nested
    assert type(wrapped.options) is dict
    assert getattr(wrapped, "with-hyphen") == 3
    assert vars(wrapped) == record


def test_wrapper_and_mapping_are_independent_after_construction():
    record = {"a": 1}
    wrapped = DictionaryObject(data=record)
    record["a"] = 2
    record["b"] = 3
    wrapped.c = 4
    assert vars(wrapped) == {"a": 1, "c": 4}
    assert record == {"a": 2, "b": 3}


def test_pairs_are_accepted_and_a_later_key_wins():
    wrapped = DictionaryObject([("k", 1), ("k", 2), ("j", 0)])
    assert vars(wrapped) == {"k": 2, "j": 0}


def test_empty_mapping_gives_a_plain_object_without_attributes():
    wrapped = DictionaryObject({})
    assert vars(wrapped) == {}
    assert DictionaryObject.__mro__[1:] == (object,)
    assert wrapped != DictionaryObject({}) and wrapped == wrapped
    with pytest.raises(AttributeError):
        wrapped.missing


@pytest.mark.parametrize("args", [(), (5,), ({}, {}), (None,)])
def test_bad_arguments_fail_with_a_type_error(args):
    with pytest.raises(TypeError):
        DictionaryObject(*args)
