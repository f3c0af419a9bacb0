import os
import sys

_here = os.path.dirname(os.path.abspath(__file__))
# Shared fakes import as `fakes.<name>`. The runtime probe is a test-only
# extension: installed builds put it in site-packages, development builds
# (scripts/dev-build) next to this file in native/.
sys.path.insert(0, _here)
sys.path.insert(0, os.path.join(_here, "native"))
