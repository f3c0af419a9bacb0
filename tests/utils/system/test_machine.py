import http.server
import ipaddress
import socket
import threading
import time
import types
from collections import namedtuple

import GPUtil
import pytest

from fakes.system_programs import FakeProgram
from zimra.__internal.utils import system

Uname = namedtuple("Uname", "system node release version machine processor")
UNAME = Uname("Linux", "worker-7", "6.1.0", "#1 SMP", "x86_64", "x86_64")


class Gpu:
    def __init__(self, id, name, load=0.5, broken=None):
        self.id = id
        self.name = name
        self.memoryUsed = 100.0 + id
        self.load = load
        self.memoryTotal = 8192.0
        self.temperature = 40.0 + id
        self.uuid = f"GPU-{id:04d}"
        self._broken = broken

    @property
    def memoryFree(self):
        if self._broken == "memoryFree":
            raise RuntimeError("driver went away")
        return 8192.0 - self.memoryUsed


def fake_psutil(**overrides):
    probes = dict(
        cpu_count=lambda logical=True: 16 if logical else 8,
        cpu_freq=lambda: types.SimpleNamespace(max=4000.0, min=800.0, current=2500.0),
        cpu_percent=lambda: 12.5,
        virtual_memory=lambda: types.SimpleNamespace(total=1000, available=600, used=400, percent=40.0),
        swap_memory=lambda: types.SimpleNamespace(total=200, free=150, used=50, percent=25.0),
        boot_time=lambda: 1700000000.75,
    )
    probes.update(overrides)
    return types.SimpleNamespace(**probes)


def failing(*args, **kwargs):
    raise RuntimeError("probe failed")


def root_disk_usage(path):
    assert path == "/"
    return types.SimpleNamespace(total=30, used=10, free=20)


@pytest.fixture
def host(monkeypatch):
    """Every probe of the module replaced by a fixed, known host."""
    monkeypatch.setattr(system, "platform", types.SimpleNamespace(uname=lambda: UNAME, system=lambda: "Linux"))
    monkeypatch.setattr(system, "psutil", fake_psutil())
    monkeypatch.setattr(system, "GPUtil", types.SimpleNamespace(getGPUs=lambda: []))
    monkeypatch.setattr(system, "cpuinfo", types.SimpleNamespace(get_cpu_info=lambda: {"brand_raw": "Test CPU 3000"}))
    monkeypatch.setattr(system, "shutil", types.SimpleNamespace(disk_usage=root_disk_usage))
    monkeypatch.setattr(system, "get_private_ip", lambda: "10.1.2.3")
    monkeypatch.setattr(system, "get_public_ip", lambda: "203.0.113.9")
    return monkeypatch


def use_gpus(monkeypatch, gpus):
    monkeypatch.setattr(system, "GPUtil", types.SimpleNamespace(getGPUs=lambda: gpus))


@pytest.mark.parametrize(
    "os_name, record_os, label",
    [("Linux", "linux", "Linux"), ("Windows", "windows", "Windows"), ("Darwin", "macos", "Mac OS X")],
)
def test_operating_system_names_in_the_record_and_the_information(host, os_name, record_os, label):
    host.setattr(system, "get_os_name", lambda: os_name)
    assert system.get_machine_specifications()["os"] == record_os
    assert system.get_os_information()["OS"] == label


def test_machine_specifications_record(host):
    use_gpus(host, [Gpu(0, "RTX A"), Gpu(1, "RTX B"), Gpu(2, "RTX A")])
    record = system.get_machine_specifications()
    assert list(record) == ["name", "os", "private_ip", "public_ip", "cpu", "gpus", "disk"]
    assert record == {
        "name": "worker-7",
        "os": "linux",
        "private_ip": "10.1.2.3",
        "public_ip": "203.0.113.9",
        "cpu": "Test CPU 3000",
        "gpus": {"RTX A": 2, "RTX B": 1},
        "disk": {"total": 30, "used": 10, "free": 20},
    }
    assert list(record["disk"]) == ["total", "used", "free"]


def test_machine_specifications_without_public_ip_or_gpu_query(host):
    host.setattr(system, "get_public_ip", lambda: None)
    host.setattr(system, "GPUtil", types.SimpleNamespace(getGPUs=failing))
    record = system.get_machine_specifications()
    assert record["public_ip"] is None
    assert record["gpus"] == {}


@pytest.mark.parametrize(
    "patch, error",
    [
        (lambda mp: mp.setattr(system, "cpuinfo", types.SimpleNamespace(get_cpu_info=lambda: {})), KeyError),
        (lambda mp: mp.setattr(system, "shutil", types.SimpleNamespace(disk_usage=failing)), RuntimeError),
        (lambda mp: mp.setattr(system, "get_os_name", failing), RuntimeError),
        (lambda mp: mp.setattr(system, "get_private_ip", failing), RuntimeError),
    ],
    ids=["no brand string", "disk usage", "os name", "no socket"],
)
def test_machine_specifications_let_other_probe_failures_through(host, patch, error):
    patch(host)
    with pytest.raises(error):
        system.get_machine_specifications()


def test_os_information(host):
    assert system.get_os_information() == {
        "OS": "Linux",
        "System Name": "worker-7",
        "System Release": "6.1.0",
        "System Version": "#1 SMP",
        "System Machine": "x86_64",
    }


def test_cpu_information(host):
    info = system.get_cpu_information()
    assert list(info.items()) == [
        ("System Processor", "x86_64"),
        ("System CPU Physical Cores", 8),
        ("System CPU Total Cores", 16),
        ("System CPU Max Frequency (Mhz)", 4000.0),
        ("System CPU Min Frequency (Mhz)", 800.0),
        ("System CPU Current Frequency (Mhz)", 2500.0),
        ("System Total CPU Usage (%)", 12.5),
    ]


@pytest.mark.parametrize(
    "frequency",
    [lambda: types.SimpleNamespace(min=1.0, current=2.0), lambda: None, failing],
    ids=["no max", "no record", "probe raises"],
)
def test_cpu_information_is_all_or_nothing(host, frequency):
    host.setattr(system, "psutil", fake_psutil(cpu_freq=frequency))
    assert system.get_cpu_information() == {}


def test_gpu_information_lists_every_gpu_under_its_id(host):
    use_gpus(host, [Gpu(0, "RTX A", load=0.123456), Gpu(1, "RTX A", load=1.0)])
    info = system.get_gpu_information()
    assert len(info) == 15
    assert list(info.items())[:8] == [
        ("System GPU Count", 2),
        ("System GPU 0 | Name", "RTX A"),
        ("System GPU 0 | Usage (MB)", 100.0),
        ("System GPU 0 | Usage (%)", 12.35),
        ("System GPU 0 | Free (MB)", 8092.0),
        ("System GPU 0 | Total (MB)", 8192.0),
        ("System GPU 0 | Temperature (C)", 40.0),
        ("System GPU 0 | UUID", "GPU-0000"),
    ]
    assert info["System GPU 1 | Usage (%)"] == 100.0


def test_gpu_information_keeps_what_was_written_before_a_failure(host):
    use_gpus(host, [Gpu(0, "RTX A"), Gpu(1, "RTX B", broken="memoryFree")])
    info = system.get_gpu_information()
    assert list(info)[8:] == ["System GPU 1 | Name", "System GPU 1 | Usage (MB)", "System GPU 1 | Usage (%)"]
    assert info["System GPU Count"] == 2

    host.setattr(system, "GPUtil", types.SimpleNamespace(getGPUs=failing))
    assert system.get_gpu_information() == {}


@pytest.mark.parametrize(
    "nvidia_smi, information",
    [
        (None, {"System GPU Count": 0}),
        # Installed without a driver, it answers with a message, not a list.
        ("NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver.\n", {}),
    ],
    ids=["no nvidia-smi", "no driver"],
)
def test_without_nvidia_gpu_the_gpu_list_is_empty(host, tmp_path, nvidia_smi, information):
    # The real GPU query, with only the test's own programs on PATH.
    host.setattr(system, "GPUtil", GPUtil)
    host.setenv("PATH", str(tmp_path))
    if nvidia_smi is not None:
        FakeProgram(tmp_path, "nvidia-smi", status=9, stdout=nvidia_smi)
    assert system.get_gpu_information() == information
    assert system.get_machine_specifications()["gpus"] == {}


def test_memory_information_reports_free_swap_as_available(host):
    assert list(system.get_memory_information().items()) == [
        ("System Total Virtual Memory (B)", 1000),
        ("System Available Virtual Memory (B)", 600),
        ("System Used Virtual Memory (B)", 400),
        ("System Used Virtual Memory (%)", 40.0),
        ("System Total Swap Memory (B)", 200),
        ("System Available Swap Memory (B)", 150),
        ("System Used Swap Memory (B)", 50),
        ("System Used Swap Memory (%)", 25.0),
    ]


@pytest.fixture
def far_east_zone():
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("TZ", "Asia/Tokyo")
        time.tzset()
        yield
    time.tzset()


@pytest.mark.parametrize(
    "timestamp, formatted",
    [(0, "1970-01-01T00:00:00"), (1700000000.75, "2023-11-14T22:13:20")],
)
def test_boot_time_is_formatted_in_utc_whatever_the_local_zone(host, far_east_zone, timestamp, formatted):
    host.setattr(system, "psutil", fake_psutil(boot_time=lambda: timestamp))
    assert system.get_boot_information() == {
        "System Boot Timestamp": timestamp,
        "System Boot Time (UTC)": formatted,
    }


def test_all_information_is_the_union_in_group_order(host):
    use_gpus(host, [Gpu(0, "RTX A")])
    everything = system.get_all_information()
    expected = {}
    for part in (
        system.get_os_information,
        system.get_cpu_information,
        system.get_gpu_information,
        system.get_memory_information,
        system.get_boot_information,
    ):
        expected.update(part())
    assert list(everything.items()) == list(expected.items())
    assert len(everything) == 5 + 7 + 8 + 8 + 2


@pytest.mark.parametrize(
    "probe, reader",
    [
        ("virtual_memory", "get_memory_information"),
        ("swap_memory", "get_memory_information"),
        ("boot_time", "get_boot_information"),
    ],
)
def test_a_failing_memory_or_boot_probe_empties_all_information(host, probe, reader):
    host.setattr(system, "psutil", fake_psutil(**{probe: failing}))
    with pytest.raises(RuntimeError):
        getattr(system, reader)()
    assert system.get_all_information() == {}


@pytest.mark.parametrize(
    "reported, expected",
    [
        (("Debian GNU/Linux", "12", "bookworm"), ("debian", "12")),
        (("Ubuntu", "22.04", "jammy"), ("ubuntu", "22.04")),
        (("Ubuntu on Debian", "1", ""), ("debian", "1")),
        (("CentOS Linux", "7.9", "Core"), ("centos linux", "7.9")),
    ],
)
def test_linux_distribution_names_are_folded(monkeypatch, reported, expected):
    monkeypatch.setattr(system, "distro", types.SimpleNamespace(linux_distribution=lambda: reported))
    assert system.get_linux_distribution_info() == expected


class EchoHandler(http.server.BaseHTTPRequestHandler):
    body = b" 203.0.113.7\n"
    hits = 0

    def do_GET(self):
        type(self).hits += 1
        self.send_response(200)
        self.send_header("Content-Length", str(len(self.body)))
        self.end_headers()
        self.wfile.write(self.body)

    def log_message(self, *args):
        pass


@pytest.fixture
def echo_service():
    handler = type("Handler", (EchoHandler,), {"hits": 0})
    server = http.server.HTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05})
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}", handler
    finally:
        server.shutdown()
        thread.join()
        server.server_close()


def closed_port_url():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return f"http://127.0.0.1:{sock.getsockname()[1]}"


def test_public_ip_is_probed_until_it_succeeds_then_cached(monkeypatch, echo_service):
    url, handler = echo_service
    monkeypatch.setattr(system, "public_ip", None)

    monkeypatch.setattr(system, "PUBLIC_IP_CHECK_URL", closed_port_url())
    assert system.get_public_ip() is None
    assert system.public_ip is None

    monkeypatch.setattr(system, "PUBLIC_IP_CHECK_URL", url)
    assert system.get_public_ip() == "203.0.113.7"
    handler.body = b"198.51.100.1"
    assert system.get_public_ip() == "203.0.113.7"
    assert handler.hits == 1
    assert system.public_ip == "203.0.113.7"


def test_public_ip_request_is_bounded_by_a_short_timeout(monkeypatch):
    seen = []

    def get(url, **options):
        seen.append((url, options))
        raise TimeoutError("no answer")

    monkeypatch.setattr(system, "public_ip", None)
    monkeypatch.setattr(system, "requests", types.SimpleNamespace(get=get))
    assert system.get_public_ip() is None
    ((url, options),) = seen
    assert url == system.PUBLIC_IP_CHECK_URL
    assert url.startswith("https://") and url.count("/") == 2
    assert 0 < options["timeout"] <= 10


def test_private_ip_is_a_local_ipv4_address():
    assert ipaddress.IPv4Address(system.get_private_ip())


class FakeSocket:
    def __init__(self, failure):
        self.failure = failure
        self.closed = False

    def connect(self, address):
        assert address == ("10.255.255.255", 1)
        if self.failure:
            raise self.failure

    def getsockname(self):
        return ("192.168.4.2", 40000)

    def close(self):
        self.closed = True


@pytest.mark.parametrize(
    "failure, outcome",
    [(None, "192.168.4.2"), (OSError("Network is unreachable"), "127.0.0.1"), (KeyboardInterrupt(), KeyboardInterrupt)],
)
def test_private_ip_falls_back_to_loopback_and_always_closes(monkeypatch, failure, outcome):
    made = []

    def make(family, kind):
        assert (family, kind) == (socket.AF_INET, socket.SOCK_DGRAM)
        made.append(FakeSocket(failure))
        return made[-1]

    monkeypatch.setattr(system, "socket", types.SimpleNamespace(socket=make, AF_INET=socket.AF_INET, SOCK_DGRAM=socket.SOCK_DGRAM))
    if outcome is KeyboardInterrupt:
        with pytest.raises(KeyboardInterrupt):
            system.get_private_ip()
    else:
        assert system.get_private_ip() == outcome
    assert made[0].closed


def test_free_tcp_port_can_be_bound():
    port = system.get_free_tcp_port()
    assert isinstance(port, int) and port > 0
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", port))
