"""The type stubs beside the extension modules describe the modules as built:
regenerated, they come out as committed (`scripts/stubs` rewrites them)."""
import ast
import difflib
import importlib
import importlib.machinery
import importlib.util
import os
import subprocess
import sys

import pytest

from fakes.processes import package_root

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SRC = os.path.join(REPO, "src")
GENERATOR = os.path.join(REPO, "scripts", "stubgen.py")

_spec = importlib.util.spec_from_file_location("stubgen", GENERATOR)
stubgen = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(stubgen)


def _generate(*arguments):
    """Runs the generator on the zimra the tests import."""
    return subprocess.run([sys.executable, GENERATOR, *arguments], capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=package_root()), timeout=600)


@pytest.fixture(scope="module")
def regenerated(tmp_path_factory):
    out = tmp_path_factory.mktemp("stubs")
    done = _generate("--out", str(out))
    return str(out), done.stderr


@pytest.mark.parametrize("module", stubgen.discover())
def test_the_committed_stub_is_the_regenerated_one(module, regenerated):
    out, errors = regenerated
    fresh = stubgen.stub_path(out, module)
    if not os.path.exists(fresh):
        # A module that can't be imported here (one that needs work still
        # on its way) has nothing to compare; any other failure is the
        # generator's.
        reason = [line.strip() for line in errors.splitlines()
                  if line.strip().startswith(module + ": did not import:")]
        if not reason:
            pytest.fail(f"no stub was generated for {module}:\n{errors}")
        pytest.skip(reason[0])
    committed = stubgen.stub_path(SRC, module)
    assert os.path.exists(committed), f"{module} has no stub: run scripts/stubs"
    with open(fresh, encoding="utf-8") as f:
        expected = f.read()
    with open(committed, encoding="utf-8") as f:
        actual = f.read()
    diff = "".join(difflib.unified_diff(actual.splitlines(True), expected.splitlines(True),
                                        "committed", "regenerated"))
    assert not diff, f"the stub of {module} is out of date, run scripts/stubs:\n{diff}"


def test_no_stub_outlives_its_module():
    assert stubgen._stale_stubs(SRC, stubgen.discover()) == []


def test_stubs_sit_beside_the_extensions_the_package_imports():
    """Where the tests import an installed zimra, this is the wheel's layout:
    a checker finds `<module>.pyi` next to `<module>.cpython-*.so` and takes
    the package's stubs because of py.typed."""
    committed = [module for module in stubgen.discover()
                 if os.path.exists(stubgen.stub_path(SRC, module))]
    assert committed
    missing = []
    for module in committed:
        origin = importlib.util.find_spec(module).origin
        assert origin.endswith(importlib.machinery.EXTENSION_SUFFIXES[0]), origin
        beside = os.path.join(os.path.dirname(origin), module.rpartition(".")[2] + ".pyi")
        if not os.path.exists(beside):
            missing.append(beside)
    assert missing == []
    assert os.path.exists(os.path.join(package_root(), "zimra", "py.typed"))


# What the generator makes of the forms the modules use, on modules built for
# real: the runtime probe (plain classes built at import, coroutines, records),
# secret-taking functions that bind their arguments by name, and a pybind11
# class.
PROBE = "zimra._runtime_probe"
AUTHENTICATION = "zimra.__internal.controllers.user.authentication"
OPERATIONS = "zimra.__internal.utils.io.operations"
EXPECTED_LINES = [
    # py::object is Any; a coroutine is an async def.
    (PROBE, "async def await_value(arg0: Any) -> Any: ..."),
    (PROBE, "def truthy(arg0: Any) -> bool: ..."),
    # pybind11's own type names are imported from where they live.
    (PROBE, "def subclass_of(arg0: ModuleType, arg1: Any) -> Any: ..."),
    (PROBE, "from types import ModuleType"),
    # A plain class: self unannotated, private members under their
    # mangled names, static methods and properties marked.
    (PROBE, "class Greeter:"),
    (PROBE, "    def __init__(self, arg0: str) -> None: ..."),
    (PROBE, "    async def greet_later(self) -> Any: ..."),
    (PROBE, "    def _Greeter__secret(self) -> int: ..."),
    (PROBE, "    @staticmethod\n    def make(arg0: str) -> Any: ..."),
    (PROBE, "    @property\n    def name(self) -> Any: ..."),
    # A record's field-setting __init__ shows its fields, defaults included.
    (PROBE, "class Record:\n    def __init__(self, a: Any, b: Any = 2) -> None: ..."),
    # Arguments bound by name show under their names, not as *args.
    (AUTHENTICATION, "def login(username: Any, password: Any) -> None: ..."),
    (AUTHENTICATION, "def logout() -> None: ..."),
    # A module kept under a name of its own is an alias, which a stub
    # exports (an import exports only under the imported name).
    (AUTHENTICATION, "from zimra.__internal.data.persistance import accounts"),
    (AUTHENTICATION, "accounts_persistance = accounts"),
    # A pybind11 class's methods and read-only property.
    (OPERATIONS, "    def send(self, value: Any) -> Any: ..."),
    (OPERATIONS, "    @property\n    def gi_running(self) -> bool: ..."),
    (OPERATIONS, "def get_console_input(label: Any, type_: Any = 'text') -> Any: ..."),
]


@pytest.fixture(scope="module")
def described():
    texts = {}
    for module in sorted({module for module, _ in EXPECTED_LINES}):
        done = _generate("--describe", module)
        assert done.returncode == 0, done.stderr
        texts[module] = done.stdout
    return texts


@pytest.mark.parametrize("module,line", EXPECTED_LINES)
def test_stub_lines(described, module, line):
    assert line + "\n" in described[module]


@pytest.mark.parametrize("module", [PROBE, AUTHENTICATION, OPERATIONS])
def test_the_stub_names_what_the_module_holds(described, module):
    """Every name of the module is exported by its stub, and the stub
    exports nothing else: a checker reading it sees the module's namespace.
    An import exports only in the `import x as x` form."""
    exported = set()
    for node in ast.parse(described[module]).body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            exported.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            exported.add(node.target.id)
        elif isinstance(node, ast.Assign):
            exported.update(target.id for target in node.targets)
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            exported.update(alias.asname for alias in node.names
                            if alias.asname == alias.name.rpartition(".")[2])
    # The module's names: its namespace and its import table, less the
    # table's names that cannot be imported here.
    imported = importlib.import_module(module)
    names = set()
    for name in dir(imported):
        try:
            getattr(imported, name)
        except ImportError:
            continue
        names.add(name)
    assert exported == {name for name in names if not stubgen._is_dunder(name)}
