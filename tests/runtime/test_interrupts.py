"""Ctrl-C once a command handles it: never raised in the import system's own
steps, never lost. Each case runs in a child interpreter, whose SIGINT
handler and unraisable-exception hook it replaces."""
import json
import textwrap

import pytest

from fakes.processes import run_python

# The child prints one JSON line: what the code under test came to.
HANDLED = """
import json, signal, sys, threading, traceback
from zimra import _runtime_probe as probe
probe.handle_interrupts()

def ctrl_c():
    signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

def where(error):
    return traceback.extract_tb(error.__traceback__)[-1].filename

seen = []
try:
{body}
except KeyboardInterrupt as error:
    seen.append(["KeyboardInterrupt", where(error)])
except Exception as error:
    seen.append([type(error).__name__, str(error)])
print(json.dumps(seen))
"""


def outcome(body, **environment):
    code = HANDLED.format(body=textwrap.indent(textwrap.dedent(body), "    "))
    done = run_python(code, **environment)
    return json.loads(done.stdout.splitlines()[-1]), done.stderr


def test_a_ctrl_c_in_the_import_systems_own_steps_is_raised_once_they_are_over():
    # The Ctrl-C comes while importlib looks for a submodule that a
    # `from package import name` tries first, after every other finder (a
    # finder's own code may take it); the name is missing, and the statement
    # words its ImportError after a check for signals too.
    seen, _ = outcome("""
        import _frozen_importlib, _thread, types

        class Finder:
            def find_spec(self, name, path=None, target=None):
                if name == "zimra_probe_package.missing":
                    _frozen_importlib._call_with_frames_removed(_thread.interrupt_main)
                return None

        sys.meta_path.append(Finder())
        package = types.ModuleType("zimra_probe_package")
        package.__path__ = []
        sys.modules["zimra_probe_package"] = package
        try:
            from zimra_probe_package import missing
        except ImportError:
            seen.append("ImportError")
        seen.append("went on")
    """)
    assert seen == ["ImportError", ["KeyboardInterrupt", "<string>"]]


def test_a_ctrl_c_that_a_finalizer_drops_is_raised_again():
    seen, errors = outcome("""
        class Dropping:
            def __del__(self):
                raise KeyboardInterrupt

        Dropping()
        for _ in range(3):
            pass
        seen.append("went on")
    """)
    assert seen == [["KeyboardInterrupt", "<string>"]]
    assert "Exception ignored" not in errors


TARGET = """
import signal, threading

class Descriptor:
    def __set_name__(self, owner, name):
        # The class statement turns what is raised here into a RuntimeError.
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

{statement}
value = "from the package"
"""


@pytest.mark.parametrize("statement", [
    pytest.param("try:\n    class Optional:\n        d = Descriptor()\nexcept Exception:\n    pass",
                 id="caught-as-a-failure-and-went-on"),
    pytest.param("class Needed:\n    d = Descriptor()", id="failed-for-it"),
])
def test_a_lazy_import_that_took_a_ctrl_c_raises_it(tmp_path, statement):
    (tmp_path / "zimra_probe_target.py").write_text(TARGET.format(statement=statement))
    seen, _ = outcome(f"""
        sys.path.insert(0, {str(tmp_path)!r})
        seen.append(probe.global_of("target_value"))
    """)
    assert seen == [["KeyboardInterrupt", "<string>"]]


def test_a_ctrl_c_of_the_main_thread_is_not_a_lazy_import_of_another_threads(tmp_path):
    # The worker's import is under way when the main thread takes a Ctrl-C.
    (tmp_path / "zimra_probe_target.py").write_text(
        "import builtins\nbuiltins.importing.set()\nbuiltins.go_on.wait()\nvalue = 'from the package'\n")
    seen, _ = outcome(f"""
        import builtins
        sys.path.insert(0, {str(tmp_path)!r})
        builtins.importing, builtins.go_on = threading.Event(), threading.Event()
        found = []
        worker = threading.Thread(target=lambda: found.append(probe.global_of("target_value")))
        worker.start()
        builtins.importing.wait()
        try:
            ctrl_c()
        except KeyboardInterrupt:
            seen.append("interrupted")
        builtins.go_on.set()
        worker.join()
        seen.extend(found)
    """)
    assert seen == ["interrupted", "from the package"]


def test_a_ctrl_c_while_a_module_initialises_waits_for_it_to_end():
    seen, _ = outcome("""
        class Finder:
            # The log module imports colorama as it initialises.
            def find_spec(self, name, path=None, target=None):
                if name == "colorama":
                    sys.meta_path.remove(self)
                    ctrl_c()
                return None

        sys.meta_path.insert(0, Finder())
        import zimra.__internal.utils.log
        seen.append("imported")
    """)
    assert seen == ["imported", ["KeyboardInterrupt", "<string>"]]


# Without the handler: what the interpreter raises at once.
INTERRUPTED_INIT = """
import json, signal, sys, threading

class Finder:
    # The probe imports colorsys as it initialises.
    def find_spec(self, name, path=None, target=None):
        if name == "colorsys":
            sys.meta_path.remove(self)
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
        return None

seen = []
sys.meta_path.insert(0, Finder())
try:
    import zimra._runtime_probe
except BaseException as error:
    seen.append([type(error).__name__, "zimra._runtime_probe" in sys.modules])
import zimra._runtime_probe as again
seen.append(again.global_of("eager_colorsys").__name__)
print(json.dumps(seen))
"""


def test_without_the_handler_a_ctrl_c_while_a_module_initialises_leaves_as_itself_and_the_next_import_works():
    done = run_python(INTERRUPTED_INIT)
    assert json.loads(done.stdout.splitlines()[-1]) == [["KeyboardInterrupt", False], "colorsys"]
