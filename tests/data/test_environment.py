import os
import subprocess
import sys

import pytest
from fakes.processes import package_root

SRC = package_root()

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
    env = dict(os.environ, PYTHONPATH=SRC, ZIMRA_HOME=str(tmp_path))
    env.pop("ZIMRA_ENVIRONMENT", None)
    if value is not None:
        env["ZIMRA_ENVIRONMENT"] = value
    done = subprocess.run(
        [sys.executable, "-c", SHOW], env=env, check=True, capture_output=True, text=True
    )
    assert done.stdout.strip() == repr(name)
