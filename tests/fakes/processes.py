"""Running a fresh interpreter that imports the same zimra as the tests."""
import os

import zimra


def package_root():
    """The folder holding the `zimra` package under test: src/ in a
    development build, site-packages in an installed one."""
    return os.path.dirname(os.path.dirname(os.path.abspath(zimra.__file__)))
