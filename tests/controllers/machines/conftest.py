"""The machines controllers run the real machine agent, whose import patches
the event loop for the whole process; tests/connectors/test_machines.py runs
this folder in the agent's own pytest process, and a run of the whole suite
skips it here.
"""
import os

if os.environ.get("ZIMRA_AGENT_TESTS") != "1":
    collect_ignore_glob = ["test_*.py"]
