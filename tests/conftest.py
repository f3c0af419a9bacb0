import os
import sys

# The runtime probe is a test-only extension: installed builds put it in
# site-packages, development builds (scripts/dev-build) next to this folder.
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "native"))
