"""A loop's port: the one way back onto a loop from another thread, shared
by every extension module and closed with its loop."""
import hashlib
import os

from fakes.files import FileServer
from fakes.processes import run_python


def test_two_modules_working_off_one_loop_share_its_port_and_the_executor(tmp_path):
    # A large body is written by the executor and handed back through the
    # loop's port by the HTTP module, while the probe module does the same.
    body = os.urandom(3 * 1024 * 1024)
    with FileServer(record=False) as server:
        server.add("/large.bin", body)
        done = run_python(
            """
import asyncio, os
from zimra import _runtime_probe as probe
from zimra.__internal.utils import http

async def main():
    download = asyncio.ensure_future(http.download_file_from_url(
        os.environ["URL"], os.environ["FILE"], with_progress_bar=False, md5=os.environ["MD5"]))
    values = await asyncio.gather(*(probe.off_loop(n, seconds=0.001) for n in range(200)))
    await download
    return values == list(range(200)), probe.open_ports()

same, ports = asyncio.run(main())
executors = probe.service_threads().count("zimra-executor")
print(same, ports, probe.open_ports(), executors == probe.executor_threads() == probe.usable_cpus())
""",
            URL=server.url("/large.bin"), FILE=str(tmp_path / "large.bin"), MD5=hashlib.md5(body).hexdigest(),
        )
    assert done.stdout.split() == ["True", "1", "0", "True"]
    assert (tmp_path / "large.bin").read_bytes() == body


def test_a_loop_s_port_closes_with_the_loop_or_when_it_goes_away_and_late_results_are_dropped():
    done = run_python(
        """
import asyncio, gc, time
from zimra import _runtime_probe as probe

async def start():
    return [probe.off_loop(object(), seconds=0.3) for _ in range(8)]

counts = []
closed = asyncio.new_event_loop()
jobs = closed.run_until_complete(start())
counts.append(probe.open_ports())
closed.close()
counts.append(probe.open_ports())

dropped = asyncio.new_event_loop()
dropped.run_until_complete(asyncio.gather(*dropped.run_until_complete(start())))
counts.append(probe.open_ports())
del dropped  # never closed
gc.collect()
counts.append(probe.open_ports())

time.sleep(0.6)  # the work ends after its loops
gc.collect()
print(counts, all(not job.done() for job in jobs))
""",
        "-W", "ignore::ResourceWarning",
    )
    assert done.stdout.strip() == "[1, 0, 1, 0] True"
    assert done.stderr == ""
