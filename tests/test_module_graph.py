"""Who imports whom: every extension module's import table, every companion
module's imports (function-local ones included) and every header that one
module's C++ includes from another module's folder follow the package's
layers, bottom to top:

1. files, host and console utilities (and plain shared helpers)
2. local stores (data)
3. platform access utilities (http, websocket, asserts) and the container utilities
4. the library: computer_vision, the public API and client modules
5. connectors
6. controllers
7. the machine agent and its sessions, which drive the dataset and algorithm
   controllers
8. the machines controller, which runs the agent
9. the command line

A module may import its own layer and those below. The library extension
modules and the container utilities are imported only by themselves and by
companion (Python) modules; the rest of computer_vision also by the agent's
sessions, which hand its media and training loggers to algorithms.
"""
import ast
import importlib.machinery
import json
import os
import re

import pytest

from fakes.processes import package_root, run_python

# Longest prefix wins; the packages in PLACED_BY_NAME place only themselves.
LAYERS = {
    "zimra": 1,
    "zimra.exceptions": 1,
    "zimra.__internal": 1,
    "zimra.__internal.outcome": 1,
    "zimra.__internal.utils": 1,
    "zimra.__internal.utils.io": 1,
    "zimra.__internal.utils.other": 1,
    "zimra.__internal.utils.system": 1,
    "zimra.__internal.utils.log": 1,
    "zimra.__internal.utils.regions": 1,
    "zimra.__internal.utils.held_output": 1,
    "zimra.__internal.data": 2,
    "zimra.__internal.utils.http": 3,
    "zimra.__internal.utils.websocket": 3,
    "zimra.__internal.utils.asserts": 3,
    "zimra.__internal.utils.docker": 3,
    "zimra.computer_vision": 4,
    "zimra.api": 4,
    "zimra.client": 4,
    "zimra.__internal.connectors": 5,
    "zimra.__internal.controllers": 6,
    "zimra.__internal.decorators": 6,
    "zimra.__internal.connectors.machines": 7,
    "zimra.__internal.controllers.machines": 8,
    "zimra.__internal.cli": 9,
    "zimra.__internal.console": 9,
}
# Packages whose modules sit on different layers: a new module below one of
# them needs a line of its own, or every module would have a layer by default.
PLACED_BY_NAME = {"zimra", "zimra.__internal", "zimra.__internal.utils"}
# Reached only from themselves and from companion modules.
SECLUDED = ("zimra.computer_vision.ocr", "zimra.computer_vision.object_detection.algorithm",
            "zimra.__internal.utils.docker")
TEST_ONLY = {"zimra._runtime_probe", "zimra._verdict_probe"}
# Extension modules carry the interpreter's tag; a bare ".so" beside them is a
# shared library that a module loads itself (PaddleOCR's image library).
EXTENSION = tuple(suffix for suffix in importlib.machinery.EXTENSION_SUFFIXES if suffix != ".so")


def layer(module):
    parts = module.split(".")
    for end in range(len(parts), 0, -1):
        prefix = ".".join(parts[:end])
        if prefix in LAYERS and (prefix == module or prefix not in PLACED_BY_NAME):
            return LAYERS[prefix]
    raise KeyError(module)


def unplaced(modules):
    found = []
    for module in sorted(modules):
        try:
            layer(module)
        except KeyError:
            found.append(module)
    return found


def discover():
    """(extension module names, {companion module name: path})."""
    root = package_root()
    extensions, companions = [], {}
    for folder, _, files in os.walk(os.path.join(root, "zimra")):
        package = os.path.relpath(folder, root).replace(os.sep, ".")
        for name in files:
            if name.endswith(".py"):
                stem = name[:-3]
                dotted = package if stem == "__init__" else f"{package}.{stem}"
                companions[dotted] = os.path.join(folder, name)
            elif name.endswith(EXTENSION):
                dotted = f"{package}.{name.split('.')[0]}"
                if dotted not in TEST_ONLY:
                    extensions.append(dotted)
    return sorted(extensions), companions


EXTENSIONS, COMPANIONS = discover()
KNOWN = set(EXTENSIONS) | set(COMPANIONS)


def target_module(dotted, name=None):
    """The module that `from dotted import name` (or `import dotted`) reaches."""
    if name is not None and f"{dotted}.{name}" in KNOWN:
        return f"{dotted}.{name}"
    return dotted


@pytest.fixture(scope="module")
def tables():
    """Every extension module's import table, read in a child interpreter
    (importing some modules changes the process)."""
    done = run_python(
        "import importlib, json\n"
        f"names = {EXTENSIONS!r}\n"
        "print(json.dumps({n: getattr(importlib.import_module(n), '__imports__', None) for n in names}))\n")
    return json.loads(done.stdout.splitlines()[-1])


def companion_imports(path):
    """The zimra modules a Python module imports, anywhere in it."""
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read(), path)
    found = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            found.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            found.update(target_module(node.module, alias.name) for alias in node.names)
        elif isinstance(node, ast.Call) and getattr(node.func, "attr", None) == "import_module" \
                and node.args and isinstance(node.args[0], ast.Constant):
            found.add(node.args[0].value)
    return {name for name in found if name == "zimra" or name.startswith("zimra.")}


SOURCES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src", "zimra")
SHARED_HEADER = re.compile(r'^\s*#\s*include\s*[<"](zimra/.+)/[^/]+\.hpp[>"]')


def header_includes():
    """(including module, owning module) for every header that one module's
    C++ includes from another's folder, e.g. the account store's login rules."""
    found = set()
    src = os.path.dirname(SOURCES)
    for folder, _, files in os.walk(SOURCES):
        module = os.path.relpath(folder, src).replace(os.sep, ".")
        for name in files:
            if name.endswith((".cpp", ".hpp")):
                with open(os.path.join(folder, name), encoding="utf-8") as f:
                    for line in f:
                        match = SHARED_HEADER.match(line)
                        if match:
                            found.add((module, match.group(1).replace("/", ".")))
    return found


@pytest.fixture(scope="module")
def edges(tables):
    found = set()
    for module, table in tables.items():
        for target in table.values():
            dotted, _, name = target.partition(":")
            if dotted == "zimra" or dotted.startswith("zimra."):
                found.add((module, target_module(dotted, name or None)))
    for module, path in COMPANIONS.items():
        found.update((module, target) for target in companion_imports(path))
    if os.path.isdir(SOURCES):
        found.update(header_includes())
    return found


def test_every_extension_module_declares_its_imports_in_a_table(tables):
    assert EXTENSIONS and [module for module, table in tables.items() if table is None] == []


def test_every_module_has_a_layer():
    assert unplaced(KNOWN) == []


def test_a_module_without_a_line_of_its_own_has_no_layer():
    new = ["zimra.newcomer", "zimra.__internal.newcomer", "zimra.__internal.utils.newcomer"]
    assert unplaced(new + ["zimra.__internal.utils.http", "zimra.__internal.data.newcomer"]) == sorted(new)


def test_no_module_imports_a_layer_above_its_own(edges):
    upward = sorted(f"{a} ({layer(a)}) -> {b} ({layer(b)})" for a, b in edges if layer(b) > layer(a))
    assert upward == []


@pytest.mark.skipif(not os.path.isdir(SOURCES), reason="needs the source tree")
def test_headers_shared_between_modules_count_as_imports():
    login_rules = "zimra.__internal.data.persistance.accounts"
    users = {a for a, b in header_includes() if b == login_rules}
    assert {"zimra.__internal.utils.asserts", "zimra.__internal.utils.http",
            "zimra.__internal.utils.websocket"} <= users


def test_the_library_and_container_modules_are_imported_only_by_themselves_and_companions(edges):
    def secluded(module):
        return module.startswith(SECLUDED)

    wrong = sorted(f"{a} -> {b}" for a, b in edges
                   if secluded(b) and not secluded(a) and a not in COMPANIONS)
    assert wrong == []


def test_computer_vision_is_imported_only_by_itself_companions_and_the_sessions(edges):
    sessions = "zimra.__internal.connectors.machines"
    wrong = sorted(f"{a} -> {b}" for a, b in edges
                   if b.startswith("zimra.computer_vision") and not a.startswith("zimra.computer_vision")
                   and a not in COMPANIONS and not (a == sessions and b in COMPANIONS))
    assert wrong == []


INLINE = re.compile(r'(?:zrt::import|zrt::lookup|module_::import)\("zimra')


@pytest.mark.skipif(not os.path.isdir(SOURCES), reason="needs the source tree")
def test_extension_modules_reach_zimra_modules_only_through_their_tables():
    inline = []
    for folder, _, files in os.walk(SOURCES):
        for name in files:
            if name.endswith((".cpp", ".hpp")):
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8") as f:
                    for number, line in enumerate(f, 1):
                        if INLINE.search(line):
                            inline.append(f"{os.path.relpath(path, SOURCES)}:{number}: {line.strip()}")
    assert inline == []
