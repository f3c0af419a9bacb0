"""Module import tables: names bound on first use, patchable, listed."""
import sys

import pytest

from zimra import _runtime_probe as probe

LAZY = sorted(set(probe.__imports__) - probe.__eager_imports__)


@pytest.fixture
def targets(tmp_path, monkeypatch):
    """The importable zimra_probe_target package, nothing of it bound yet."""
    package = tmp_path / "zimra_probe_target"
    package.mkdir()
    (package / "__init__.py").write_text("value = 'from the package'\n")
    (package / "sub.py").write_text("NAME = 'sub'\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    yield
    for name in LAZY:
        vars(probe).pop(name, None)
    for name in [name for name in sys.modules if name.startswith("zimra_probe_")]:
        del sys.modules[name]


def test_the_table_is_readable_and_listed_by_dir():
    assert probe.__imports__ == {
        "eager_colorsys": "colorsys",
        "target": "zimra_probe_target",
        "target_value": "zimra_probe_target:value",
        "target_sub": "zimra_probe_target:sub",
        "missing": "zimra_probe_missing",
        "missing_name": "zimra_probe_target:no_such_name",
        "fresh_target": "zimra_probe_target",
    }
    assert probe.__eager_imports__ == {"eager_colorsys"}
    assert probe.__every_use_imports__ == {"fresh_target"}
    assert set(probe.__imports__) | {"trivial", "helper"} <= set(dir(probe))


def test_eager_names_are_bound_when_the_module_is_imported():
    assert vars(probe)["eager_colorsys"] is sys.modules["colorsys"]


def test_a_name_is_imported_on_first_use_and_kept_in_the_module(targets):
    assert "zimra_probe_target" not in sys.modules
    assert not set(LAZY) & set(vars(probe))
    assert probe.global_of("target_value") == "from the package"
    package = sys.modules["zimra_probe_target"]
    assert vars(probe)["target_value"] == "from the package"
    assert "target" not in vars(probe)
    assert probe.target is package
    # `from package import submodule` imports the submodule.
    assert probe.target_sub is sys.modules["zimra_probe_target.sub"]
    assert probe.target_sub.NAME == "sub"


def test_a_patched_name_wins_over_the_table(targets, monkeypatch):
    monkeypatch.setattr(probe, "target_value", "patched")
    assert probe.global_of("target_value") == "patched"
    monkeypatch.undo()
    assert probe.global_of("target_value") == "from the package"


def test_an_every_use_name_is_imported_again_at_each_use(targets, monkeypatch):
    assert probe.global_of("fresh_target") is sys.modules["zimra_probe_target"]
    replacement = type(sys)("zimra_probe_target")
    monkeypatch.setitem(sys.modules, "zimra_probe_target", replacement)
    assert probe.global_of("fresh_target") is replacement
    assert "fresh_target" not in vars(probe)


def test_a_stand_in_that_hands_lookups_back_to_the_module_finds_the_modules_table(targets, monkeypatch):
    stand_in = type(sys)(probe.__name__)
    stand_in.__getattr__ = lambda name: getattr(probe, name)
    monkeypatch.setitem(sys.modules, probe.__name__, stand_in)
    assert probe.global_of("target_value") == "from the package"
    assert vars(probe)["target_value"] == "from the package"
    assert "target_value" in dir(probe)


@pytest.mark.parametrize("name, error, message", [
    ("missing", ModuleNotFoundError, "No module named 'zimra_probe_missing'"),
    ("missing_name", ImportError, "cannot import name 'no_such_name' from 'zimra_probe_target'"),
])
def test_a_missing_import_fails_on_each_use_naming_who_wanted_it(targets, name, error, message):
    for _ in range(2):
        with pytest.raises(error) as failure:
            probe.global_of(name)
        assert str(failure.value) == message
        assert any(f"zimra._runtime_probe as '{name}'" in note for note in failure.value.__notes__)
    assert name not in vars(probe)


def test_a_name_outside_the_table_is_an_attribute_error():
    with pytest.raises(AttributeError, match=r"^module 'zimra._runtime_probe' has no attribute 'nothing'$"):
        probe.global_of("nothing")
    assert not hasattr(probe, "nothing")
