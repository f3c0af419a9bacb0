"""Another live translation into the same output: a real translation in a
child interpreter whose conversion writes one file into its staging folder
and then holds on until the test lets it go.

    held = HeldTranslation(source, output)   # returns once the child holds output
    held.state                                # "converting", or "failed: <error>"
    held.finish()                             # lets it go: "done" or "failed: <error>"
"""
import os
import subprocess
import sys

from fakes.processes import package_root

CHILD = """
import argparse, asyncio, os, sys
from zimra.__internal.controllers.dataset import setup

args = argparse.Namespace(input=sys.argv[1], output=sys.argv[2], format="yolo_darknet")
translator = setup.DatasetTranslator(args=args, from_cli=True)


async def held(source, target):
    os.makedirs(os.path.join(target, "train"))
    with open(os.path.join(target, "train", "written-by.txt"), "w") as file:
        file.write(str(os.getpid()))
    print("converting", flush=True)
    sys.stdin.readline()


translator._DatasetTranslator__to_yolo_darknet = held
asyncio.get_event_loop().run_until_complete(translator.translate())
print("done" if translator.error is None else f"failed: {translator.error}", flush=True)
"""


class HeldTranslation:
    def __init__(self, source, output, wait=True):
        self.child = subprocess.Popen([sys.executable, "-c", CHILD, str(source), str(output)],
                                      env=dict(os.environ, PYTHONPATH=package_root()), stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.state = None
        if wait:
            self.wait()

    def wait(self):
        """Returns once the child converts or has ended: its first line."""
        if self.state is None:
            self.state = self.child.stdout.readline().strip()
        return self.state

    def finish(self):
        """Lets the conversion go on and returns the child's last line."""
        self.wait()
        out, err = self.child.communicate("\n", timeout=120)
        assert "Traceback" not in err, err
        lines = [self.state] + [line for line in out.splitlines() if line.strip()]
        return lines[-1]

    def kill(self):
        if self.child.poll() is None:
            self.child.kill()
        self.child.communicate(timeout=60)
