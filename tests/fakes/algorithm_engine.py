"""A container engine stand-in for end-to-end runs of the `zimra` command
in a child process (`ZIMRA_TEST_STANDINS=engine`).

Loading an algorithm image only notes it. Starting an algorithm's container
starts the fake algorithm server (fakes.algorithm_server) on 127.0.0.1 at
the host port that the caller publishes; stopping the container stops the
server. Algorithms then run "in containers", so raw-code mode is left.
"""
import itertools
import os


class Container:
    def __init__(self, server, short_id):
        self.server, self.short_id = server, short_id

    def stop(self):
        print(f"algorithm container {self.short_id} stopped", flush=True)
        self.server.stop()

    def remove(self, force=False):
        pass


def install():
    from fakes.algorithm_server import AlgorithmServer
    from zimra.__internal.utils import system
    from zimra.__internal.utils.docker import container, image

    system.set_using_raw_code(False)
    # Only counted: a stopped server is not kept, as no stopped container is.
    numbers = itertools.count(1)

    async def load(image_path):
        print(f"algorithm image loaded from {os.path.basename(image_path)}", flush=True)

    def run_algorithm(algorithm_name, ports, runtime, volumes, detach=True):
        [(host, port)] = ports.values()
        assert host == "127.0.0.1"
        server = AlgorithmServer(port=port).start()
        print(f"algorithm container of {algorithm_name} started", flush=True)
        return Container(server, f"c{next(numbers)}"), False

    image.load = load
    container.run_algorithm = run_algorithm
