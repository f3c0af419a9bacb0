import os

import pytest
from fakes.processes import run_python


SHOW = (
    "import os\n"
    "from zimra.__internal.data import environment\n"
    "first = environment.NAME\n"
    "os.environ['ZIMRA_ENVIRONMENT'] = 'changed-later'\n"
    "from zimra.__internal.data import environment as again\n"
    "assert again.NAME == first\n"
    "assert [n for n in dir(environment) if not n.startswith('__')] == ['NAME']\n"
    "print(repr(first))\n"
)


@pytest.mark.parametrize(
    "value, name",
    [
        (None, "production"),
        ("development", "development"),
        ("Development", "Development"),
        ("", ""),
        (" staging ", " staging "),
    ],
)
def test_name_is_the_variable_verbatim_or_production(tmp_path, value, name):
    done = run_python(SHOW, ZIMRA_HOME=str(tmp_path), ZIMRA_ENVIRONMENT=value)
    assert done.stdout.strip() == repr(name)
