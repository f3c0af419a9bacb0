import asyncio
import gc
import json
import os
import shlex
import threading
import types

import pytest
import yaml

from fakes.dataset_store import (CLASSES, DatasetStore, dataset_folder, folder_files, pull_args,
                                 run_pull)
from fakes.files import Cut, Error, FileServer, Raw, Redirect
from fakes.platform import FakePlatform
from fakes.system_programs import FakeProgram, put_first_on_path
from zimra.__internal.utils import http

TESTS = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.fixture
def server():
    with FileServer() as running:
        yield running


@pytest.fixture
def store(server, setup_module, monkeypatch):
    store = DatasetStore(server)
    store.connector_stub = store.connector()
    monkeypatch.setattr(setup_module, "dataset_connector", store.connector_stub)
    return store


@pytest.fixture
def folder(home):
    return dataset_folder(str(home))


@pytest.fixture
def pauses(monkeypatch):
    """The pull's one-second pauses, taken at once and recorded."""
    taken = []
    real_sleep = asyncio.sleep

    async def sleep(seconds, *rest):
        taken.append(seconds)
        await real_sleep(0)

    monkeypatch.setattr(asyncio, "sleep", sleep)
    return taken


def fetched(server):
    return sorted(r.path for r in server.requests if r.path != "/manifest.json")


def write(folder, name, data):
    path = os.path.join(folder, *name.split("/"))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as file:
        file.write(data)


def summary(output):
    return [line for line in output.splitlines() if line.split(" ")[-1] in ("new", "deleted", "modified")]


# ---------------------------------------------------------------------------
# Incremental pulls

OLD = b"old content"
NEW = b"new content"

# previous manifest entry of "a/x.bin" (None: absent), file on disk, new
# manifest entry (None: absent), fetched?, file afterwards, summary counts
INCREMENTAL = [
    pytest.param(None, None, "e1", True, NEW, (1, 0, 0), id="new"),
    pytest.param(None, OLD, "e1", True, NEW, (1, 0, 0), id="new-over-a-stray-file"),
    pytest.param("e1", OLD, "e1", False, OLD, (0, 0, 0), id="same-etag-present"),
    pytest.param("e1", None, "e1", False, None, (0, 0, 0), id="same-etag-missing"),
    pytest.param("e1", OLD, "e2", True, NEW, (0, 0, 1), id="changed-present"),
    pytest.param("e1", None, "e2", True, NEW, (0, 0, 0), id="changed-missing"),
    pytest.param("e1", OLD, None, False, None, (0, 1, 0), id="removed-present"),
    pytest.param("e1", None, None, False, None, (0, 0, 0), id="removed-missing"),
]


@pytest.mark.parametrize("before, on_disk, after, is_fetched, result, counts", INCREMENTAL)
def test_incremental_pull_fetches_and_deletes_by_etag(setup_module, store, server, folder, capsys,
                                                      before, on_disk, after, is_fetched, result,
                                                      counts):
    name = "a/x.bin"
    if before is not None:
        write(folder, "manifest.json",
              json.dumps({"files": {name: {"url": "http://unused/", "etag": before}},
                          "classes": CLASSES}).encode())
    if on_disk is not None:
        write(folder, name, on_disk)
    write(folder, "keep/stray.txt", b"named by no manifest")
    files = {name: NEW} if after is not None else {}
    manifest = store.publish(files, etags={name: after})

    installer = run_pull(setup_module, pull_args())

    assert installer.error is None and installer.installing is False
    assert fetched(server) == (["/v1/0"] if is_fetched else [])
    on_disk_now = folder_files(folder)
    assert on_disk_now.get(name) == result
    assert on_disk_now["keep/stray.txt"] == b"named by no manifest"
    assert json.loads(on_disk_now["manifest.json"]) == manifest
    assert "old_manifest.json" not in on_disk_now and "pulling_manifest.json" not in on_disk_now
    new, deleted, modified = counts
    assert summary(capsys.readouterr().out) == [f"{new} new", f"{deleted} deleted", f"{modified} modified"]


def test_first_pull_writes_files_manifest_and_configuration(setup_module, store, folder, capsys):
    files = {"train/images/a.jpg": b"A" * 3000, "train/labels/a.json": b"{}", "top.txt": b"top"}
    manifest = store.publish(files)

    installer = run_pull(setup_module, pull_args())

    assert installer.error is None
    on_disk = folder_files(folder)
    assert {k: on_disk[k] for k in files} == files
    assert json.loads(on_disk["manifest.json"]) == manifest
    configuration = yaml.safe_load(on_disk["configuration.yaml"])
    assert configuration["name"] == "cats" and configuration["nc"] == 1
    output = capsys.readouterr().out
    assert "cats dataset pulled successfully in less than a second:" in output
    assert summary(output) == ["3 new", "0 deleted", "0 modified"]


@pytest.mark.parametrize("extra", [
    pytest.param("", id="plain"),
    pytest.param(', "version": 123456789012345678901234567890, "scale": 1.5e300, "note": "caf\\u00e9"',
                 id="numbers-and-escapes"),
    pytest.param(', "version": NaN', id="what-only-json.load-reads"),
    pytest.param(', "scale": 1e400, "note": "\\ud800"', id="an-infinite-number-and-a-lone-surrogate"),
])
def test_the_manifest_reads_as_json_load_reads_it(setup_module, store, server, folder, extra):
    """A repeated name keeps its first place and its last value, and the files
    come in the manifest's order."""
    server.add("/one", b"first")
    server.add("/two", b"second")
    server.add("/three", b"third")
    text = ('{"files": {"a.txt": {"url": "%s", "etag": "1"}, "b.txt": {"url": "%s", "etag": "2"}, '
            '"a.txt": {"url": "%s", "etag": "3"}}, "classes": %s%s}'
            % (server.url("/one"), server.url("/two"), server.url("/three"), json.dumps(CLASSES), extra))
    server.add("/manifest.json", text.encode())

    installer = run_pull(setup_module, pull_args(), parallel_files_count=1)

    assert installer.error is None
    assert [request.path for request in server.requests if request.path != "/manifest.json"] == ["/three", "/two"]
    on_disk = folder_files(folder)
    assert (on_disk["a.txt"], on_disk["b.txt"]) == (b"third", b"second")


def test_a_manifest_json_load_refuses_ends_the_pull_before_any_download(setup_module, store, server, folder):
    """A byte order mark before the text: json.load refuses it, and so does
    the pull, naming the file, whichever reader took it first."""
    server.add("/one", b"first")
    text = '\ufeff{"files": {"a.txt": {"url": "%s", "etag": "1"}}, "classes": %s}' % (
        server.url("/one"), json.dumps(CLASSES))
    server.add("/manifest.json", text.encode())

    installer = run_pull(setup_module, pull_args())

    pulled = os.path.join(folder, "pulling_manifest.json")
    assert (type(installer.error).__name__, str(installer.error)) == (
        "JSONFileParseError", f"couldn't parse json data from {pulled}")
    assert [request.path for request in server.requests] == ["/manifest.json"]


def test_no_collection_walks_the_files_of_either_manifest(setup_module, store, folder, monkeypatch):
    """A manifest's files are a dict of dicts of strings. While the pull holds
    the previous manifest and the new one, the collector tracks neither:
    each full collection would walk every file of both, for a million files
    70-80 ms of the loop at once."""
    write(folder, "manifest.json", json.dumps(
        {"files": {"old/gone.bin": {"url": "http://unused/", "etag": "e"}}, "classes": CLASSES}).encode())
    manifest = store.publish({"new/a.bin": b"A", "new/b.bin": b"B"})
    seen = {}
    real = setup_module.create_configuration_file

    def create_configuration_file(read, *rest):
        seen["tracked"] = [sorted(found) for found in gc.get_objects()
                           if type(found) is dict and found is not manifest["files"]
                           and ("old/gone.bin" in found or "new/a.bin" in found)]
        seen["manifest"] = json.loads(json.dumps(read))
        return real(read, *rest)

    monkeypatch.setattr(setup_module, "create_configuration_file", create_configuration_file)
    installer = run_pull(setup_module, pull_args())

    assert installer.error is None
    assert seen["tracked"] == []
    assert seen["manifest"] == manifest
    on_disk = folder_files(folder)
    assert (on_disk["new/a.bin"], on_disk["new/b.bin"]) == (b"A", b"B")


def test_the_entries_of_a_manifest_share_their_member_names_as_json_load_makes_them(
        setup_module, store, folder, monkeypatch):
    """One str for each member name of the entries, as json.load keeps them:
    a million entries hold two names, not two million."""
    store.publish({"a.bin": b"A", "b.bin": b"B", "c.bin": b"C"})
    names = []
    real = setup_module.create_configuration_file

    def create_configuration_file(read, *rest):
        names.extend(tuple(map(id, sorted(entry))) for entry in read["files"].values())
        return real(read, *rest)

    monkeypatch.setattr(setup_module, "create_configuration_file", create_configuration_file)
    installer = run_pull(setup_module, pull_args())

    assert installer.error is None
    assert len(names) == 3 and len(set(names)) == 1


@pytest.mark.parametrize("scheme", ["HTTP", "Http", "hTtP"])
def test_a_url_scheme_in_any_case_is_downloaded(setup_module, store, server, folder, scheme):
    manifest = store.publish({"a.txt": b"A", "b.txt": b"B"})
    entry = manifest["files"]["b.txt"]
    entry["url"] = scheme + entry["url"][len("http"):]
    store.publish_manifest(manifest)

    installer = run_pull(setup_module, pull_args())

    assert installer.error is None
    on_disk = folder_files(folder)
    assert (on_disk["a.txt"], on_disk["b.txt"]) == (b"A", b"B")


def test_pull_through_the_platform_connector(setup_module, server, folder, monkeypatch):
    """The manifest URL comes from the platform's manifest task."""
    from zimra.__internal.connectors import config, dataset

    store = DatasetStore(server)
    store.publish({"train/images/a.jpg": b"image"})
    with FakePlatform() as platform:
        monkeypatch.setitem(config.__dict__, "API_BASE_URL", platform.url)
        credentials = types.SimpleNamespace(at_least_one_exists=lambda: True,
                                            get_authorization_token=lambda: platform.token)
        monkeypatch.setattr(http, "accounts", credentials)
        monkeypatch.setattr(http, "authentication", credentials)
        monkeypatch.setattr(dataset, "time", types.SimpleNamespace(sleep=lambda seconds: None))
        monkeypatch.setattr(platform, "manifest_url", lambda project_id, dataset_name: store.manifest_url)

        installer = run_pull(setup_module, pull_args(project_id="p 1"))

        assert installer.error is None
        assert platform.requests[0].path == "/projects/p%201/datasets/image/cats/manifest/"
    assert folder_files(folder)["train/images/a.jpg"] == b"image"


def test_remote_pull_reports_start_and_end_and_reads_a_dictionary(setup_module, store, folder):
    store.publish({"a.txt": b"a"})
    sent = []
    seen_installing = []

    async def send_status(status, channel_name):
        sent.append((status, channel_name))
        seen_installing.append(installer.installing)

    remote = {"send_status": send_status, "channel_name": "channel-7"}
    installer = setup_module.DatasetInstaller(vars(pull_args()), remote=remote)
    loop = asyncio.get_event_loop()

    async def pulled():
        await installer.install()
        while installer.installing or len(sent) < 2:
            await asyncio.sleep(0.005)

    loop.run_until_complete(pulled())
    assert sent == [("PULLING_DATASET", "channel-7"), ("DATASET_PULLED", "channel-7")]
    # The end is reported once the flag is already down.
    assert seen_installing == [True, False]
    assert installer.error is None
    assert folder_files(folder)["a.txt"] == b"a"


# ---------------------------------------------------------------------------
# Bounded parallel downloads


@pytest.mark.parametrize("limit, count", [(1, 5), (4, 12), (16, 6)])
def test_downloads_in_flight_never_exceed_the_limit(setup_module, store, server, folder, limit, count):
    # Slow bodies keep every scheduled download on the wire at once.
    server.pace = (256, 0.02)
    files = {f"f/{n:02}.bin": bytes([n]) * 2048 for n in range(count)}
    store.publish(files)

    installer = run_pull(setup_module, pull_args(), parallel_files_count=limit)

    assert installer.error is None
    assert server.peak_in_flight == min(limit, count)
    assert installer.files_downloading_count == 0
    if limit == 1:
        # One at a time, in manifest order.
        assert fetched(server) == [r.path for r in server.requests if r.path != "/manifest.json"]
        assert [r.path for r in server.requests][1:] == [f"/v1/{n}" for n in range(count)]
    assert {k: v for k, v in folder_files(folder).items() if k.startswith("f/")} == files


@pytest.mark.parametrize("value", [0, -3, "4", 2.0, True, None])
def test_download_limit_must_be_a_positive_integer(setup_module, store, folder, value):
    store.publish({"a.txt": b"a"})

    installer = run_pull(setup_module, pull_args(), parallel_files_count=value)

    assert installer.installing is False
    assert isinstance(installer.error, ValueError)
    assert "parallel_files_count must be an integer of at least 1" in str(installer.error)


def test_a_low_descriptor_limit_bounds_the_downloads(tmp_path, server):
    """More downloads allowed than descriptors: the pull still completes."""
    from fakes.processes import run_python

    store = DatasetStore(server)
    files = {f"d/{n}.bin": bytes([n % 251]) * 4096 for n in range(300)}
    store.publish(files)
    code = f"""
import resource, sys
sys.path.insert(0, {TESTS!r})
resource.setrlimit(resource.RLIMIT_NOFILE, (96, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
from fakes.dataset_store import Connector, pull_args, run_pull
from zimra.__internal.controllers.dataset import setup
setup.dataset_connector = Connector({store.manifest_url!r})
installer = run_pull(setup, pull_args(), parallel_files_count=500)
print(repr(installer.error))
"""
    done = run_python(code, ZIMRA_HOME=str(tmp_path))
    assert done.stdout.strip().splitlines()[-1] == "None"
    pulled = folder_files(dataset_folder(str(tmp_path)))
    assert {k: v for k, v in pulled.items() if k.startswith("d/")} == files
    assert server.peak_in_flight <= (96 - 64) // 2


# ---------------------------------------------------------------------------
# Names from the platform

TRAVERSALS = ["", "../escaped.txt", "a/../../escaped.txt", "/tmp/escaped.txt", "a//b.txt", "./a.txt",
              "a/./b.txt", "a/", "a\\b.txt", "C:/escaped.txt", "c:escaped.txt", "a\x00b.txt", "..",
              "manifest.json", "old_manifest.json", "configuration.yaml", "pulling_manifest.json",
              "manifest.json/x.txt"]


@pytest.mark.parametrize("name", TRAVERSALS)
def test_manifest_names_that_leave_the_folder_are_refused(setup_module, store, server, home, folder,
                                                          name):
    write(folder, "manifest.json", json.dumps({"files": {}, "classes": CLASSES}).encode())
    before_outside = folder_files(str(home))
    store.publish({"fine.txt": b"fine", name: b"payload"})

    installer = run_pull(setup_module, pull_args())

    assert installer.installing is False
    assert isinstance(installer.error, ValueError)
    assert repr(name) in str(installer.error)
    assert fetched(server) == []
    after = folder_files(str(home))
    # Nothing was written anywhere; the previous state is kept for the next pull.
    assert b"payload" not in after.values()
    assert {k: v for k, v in after.items() if not k.endswith(("_manifest.json", "manifest.json"))} == \
        {k: v for k, v in before_outside.items() if not k.endswith("manifest.json")}


def test_links_inside_the_folder_never_lead_a_download_or_deletion_out(setup_module, store, server,
                                                                       tmp_path, folder):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "victim.txt").write_bytes(b"victim")
    (outside / "target.txt").write_bytes(b"target")
    os.makedirs(folder)
    os.symlink(outside, os.path.join(folder, "linked"))
    os.symlink(outside / "target.txt", os.path.join(folder, "file-link.txt"))
    write(folder, "manifest.json", json.dumps({"files": {
        "linked/victim.txt": {"url": "http://unused/", "etag": "e"},
        "file-link.txt": {"url": "http://unused/", "etag": "old"},
    }, "classes": CLASSES}).encode())

    # The deletion through the link is skipped; the link over a file is
    # replaced by the file, never written through.
    store.publish({"file-link.txt": b"downloaded"})
    installer = run_pull(setup_module, pull_args())
    assert installer.error is None
    assert (outside / "victim.txt").read_bytes() == b"victim"
    assert (outside / "target.txt").read_bytes() == b"target"
    assert not os.path.islink(os.path.join(folder, "file-link.txt"))
    assert folder_files(folder)["file-link.txt"] == b"downloaded"

    # A download into a linked folder is refused.
    store.publish({"linked/new.txt": b"payload"})
    installer = run_pull(setup_module, pull_args())
    assert isinstance(installer.error, ValueError)
    assert "'linked/new.txt'" in str(installer.error)
    assert sorted(os.listdir(outside)) == ["target.txt", "victim.txt"]


# ---------------------------------------------------------------------------
# Failures


def test_a_download_that_fails_frees_its_slot_and_fails_the_pull(setup_module, store, server, folder,
                                                                 monkeypatch):
    files = {f"f/{n}.bin": bytes([n]) * 100 for n in range(6)}
    manifest = store.publish(files)
    broken = {manifest["files"]["f/1.bin"]["url"], manifest["files"]["f/4.bin"]["url"]}
    real = http.download_file_from_url

    async def download(url, destination, **options):
        if url in broken:
            raise OSError("the storage refused the file")
        await real(url, destination, **options)

    monkeypatch.setattr(http, "download_file_from_url", download)
    installer = run_pull(setup_module, pull_args(), parallel_files_count=2)

    assert installer.installing is False
    assert installer.files_downloading_count == 0
    assert isinstance(installer.error, RuntimeError)
    message = str(installer.error)
    assert "couldn't download 2 files of the cats dataset" in message
    assert os.path.join("f", "1.bin") in message and os.path.join("f", "4.bin") in message
    assert isinstance(installer.error.__context__, OSError)
    on_disk = folder_files(folder)
    assert "manifest.json" not in on_disk  # not committed: the next pull trusts nothing

    # The next pull brings every file, the failed ones included.
    monkeypatch.setattr(http, "download_file_from_url", real)
    installer = run_pull(setup_module, pull_args())
    assert installer.error is None
    on_disk = folder_files(folder)
    assert {k: on_disk[k] for k in files} == files
    assert json.loads(on_disk["manifest.json"]) == manifest


@pytest.mark.parametrize("answer", ["", None, OSError("platform down")], ids=["empty", "none", "raises"])
def test_manifest_url_attempts_are_bounded(setup_module, folder, pauses, monkeypatch, capsys, caplog,
                                           answer):
    calls = []

    def get_dataset_manifest_url(project_id, dataset):
        calls.append((project_id, dataset))
        if isinstance(answer, Exception):
            raise answer
        return answer

    monkeypatch.setattr(setup_module, "dataset_connector",
                        types.SimpleNamespace(get_dataset_manifest_url=get_dataset_manifest_url))
    installer = run_pull(setup_module, pull_args(), max_tries=3)

    assert calls == [("project-1", "cats")] * 3
    assert pauses.count(1) == 3
    assert capsys.readouterr().out.count("manifest creation error. Trying again...") == 3
    assert installer.installing is False
    assert isinstance(installer.error, RuntimeError)
    assert "couldn't get the manifest of the cats dataset" in str(installer.error)
    assert not os.path.exists(os.path.join(folder, "manifest.json"))
    # Reported through `error` only, not logged again when the task goes.
    del installer
    gc.collect()
    assert "never retrieved" not in caplog.text


def test_the_loop_goes_on_while_the_platform_builds_the_manifest(setup_module, store, folder, monkeypatch):
    """The connector polls the platform for seconds; meanwhile the loop's
    other tasks (an agent answering a STOP) run."""
    store.publish({"a.txt": b"a"})
    asked, answered = threading.Event(), threading.Event()

    def get_dataset_manifest_url(project_id, dataset):
        asked.set()
        # Let go by a task of the loop: never, if the loop waits on this call.
        return store.manifest_url if answered.wait(timeout=3) else ""

    monkeypatch.setattr(setup_module, "dataset_connector",
                        types.SimpleNamespace(get_dataset_manifest_url=get_dataset_manifest_url))

    async def other_task():
        while not asked.is_set():
            await asyncio.sleep(0.001)
        answered.set()

    asyncio.get_event_loop().create_task(other_task())
    installer = run_pull(setup_module, pull_args(), max_tries=1)

    assert installer.error is None
    assert folder_files(folder)["a.txt"] == b"a"


def test_manifest_download_attempts_are_bounded(setup_module, store, server, folder, pauses, capsys):
    from fakes.files import Error

    store.publish({"a.txt": b"a"})
    server.script("/manifest.json", Error(503), Error(503), Error(503))

    installer = run_pull(setup_module, pull_args(), max_tries=2)
    assert isinstance(installer.error, RuntimeError)
    assert "couldn't download the manifest of the cats dataset after 2 attempts" in str(installer.error)
    assert capsys.readouterr().out.count("dataset manifest download error. Trying again...") == 2

    # A later attempt that succeeds goes on.
    installer = run_pull(setup_module, pull_args(), max_tries=2)
    assert installer.error is None
    assert folder_files(folder)["a.txt"] == b"a"


def test_an_unfinished_pull_loses_no_deletion(setup_module, store, server, folder, monkeypatch):
    """Files that only an interrupted pull brought are removed when the next
    manifest drops them, and files it may have cut short are fetched again."""
    store.publish({"keep.txt": b"keep", "changed.txt": b"v1"})
    assert run_pull(setup_module, pull_args()).error is None

    # The interrupted pull: "extra.txt" arrives, "changed.txt" is cut short.
    manifest = store.publish({"keep.txt": b"keep", "changed.txt": b"v2", "extra.txt": b"extra"})
    real = http.download_file_from_url

    async def download(url, destination, **options):
        if url == manifest["files"]["changed.txt"]["url"]:
            with open(destination, "wb") as file:
                file.write(b"v")
            raise OSError("cut")
        await real(url, destination, **options)

    monkeypatch.setattr(http, "download_file_from_url", download)
    assert run_pull(setup_module, pull_args()).error is not None
    assert folder_files(folder)["extra.txt"] == b"extra"
    monkeypatch.setattr(http, "download_file_from_url", real)

    # The platform meanwhile drops "extra.txt" and restores "changed.txt".
    store.publish({"keep.txt": b"keep", "changed.txt": b"v1"})
    server.requests.clear()
    assert run_pull(setup_module, pull_args()).error is None
    on_disk = folder_files(folder)
    assert {k: v for k, v in on_disk.items() if k.endswith(".txt")} == {"keep.txt": b"keep",
                                                                        "changed.txt": b"v1"}
    # The untouched file was not fetched again.
    assert fetched(server) == ["/v3/1"]


def test_the_state_an_unfinished_pull_leaves_is_replaced_whole_with_its_mode_kept(setup_module, store, server,
                                                                                  folder, monkeypatch):
    """The next pull merges what an interrupted one left into
    old_manifest.json; the file keeps the mode it had, and nothing is left
    beside it once the pull has ended."""
    store.publish({"keep.txt": b"keep"})
    assert run_pull(setup_module, pull_args()).error is None
    manifest = store.publish({"keep.txt": b"keep", "cut.txt": b"never whole"})
    real = http.download_file_from_url

    async def download(url, destination, **options):
        if url == manifest["files"]["cut.txt"]["url"]:
            raise OSError("cut")
        await real(url, destination, **options)

    monkeypatch.setattr(http, "download_file_from_url", download)
    assert run_pull(setup_module, pull_args()).error is not None
    state = os.path.join(folder, "old_manifest.json")
    os.chmod(state, 0o600)

    assert run_pull(setup_module, pull_args()).error is not None

    assert os.stat(state).st_mode & 0o777 == 0o600
    assert json.loads(folder_files(folder)["old_manifest.json"])["files"]["keep.txt"]["etag"]
    assert sorted(name for name in os.listdir(folder) if "manifest" in name) == [
        "old_manifest.json", "pulling_manifest.json"]


# ---------------------------------------------------------------------------
# The frame


def test_second_install_while_pulling_is_refused(setup_module, store, server, folder):
    server.pace = (64, 0.05)
    store.publish({f"{n}.bin": b"x" * 4096 for n in range(4)})
    installer = setup_module.DatasetInstaller(pull_args())
    loop = asyncio.get_event_loop()

    async def scenario():
        await installer.install()
        while installer.files_downloading_count < 4:
            await asyncio.sleep(0.01)
        with pytest.raises(RuntimeError, match="already running"):
            await installer.install()
        assert installer.installing
        await installer.cancel()

    loop.run_until_complete(scenario())


def test_cancel_ends_the_downloads_in_flight_and_a_new_pull_works(setup_module, store, server, folder):
    """Slow downloads of a cancelled pull neither write on into the folder
    nor keep the installer from pulling again at once."""
    files = {f"{n}.bin": bytes([n]) * 4096 for n in range(6)}
    store.publish(files)
    server.pace = (64, 0.02)
    installer = setup_module.DatasetInstaller(pull_args(), parallel_files_count=4)
    loop = asyncio.get_event_loop()

    async def scenario():
        await installer.install()
        while installer.files_downloading_count < 4 or not any(
                name.endswith(".bin") and data for name, data in folder_files(folder).items()):
            await asyncio.sleep(0.01)
        await installer.cancel()
        assert asyncio.all_tasks() == {asyncio.current_task()}
        assert (installer.installing, installer.files_downloading_count) == (False, 0)
        assert isinstance(installer.error, asyncio.CancelledError)
        left = folder_files(folder)
        await asyncio.sleep(0.3)
        assert folder_files(folder) == left
        server.pace = None
        await installer.install()
        while installer.installing:
            await asyncio.sleep(0.01)

    loop.run_until_complete(scenario())
    assert installer.error is None
    on_disk = folder_files(folder)
    assert {name: on_disk[name] for name in files} == files


def test_cancel_before_the_pull_starts_clears_the_flag(setup_module, store):
    installer = setup_module.DatasetInstaller(pull_args())
    loop = asyncio.get_event_loop()

    async def scenario():
        await installer.install()
        await installer.cancel()
        await asyncio.sleep(0)

    loop.run_until_complete(scenario())
    assert installer.installing is False
    assert isinstance(installer.error, asyncio.CancelledError)


# ---------------------------------------------------------------------------
# The cloud way


@pytest.fixture
def cloud(setup_module, tmp_path, monkeypatch):
    monkeypatch.setenv("GCLOUD_VM_NAME", "vm-1")
    monkeypatch.setattr(setup_module, "api_persistance",
                        types.SimpleNamespace(get=lambda: types.SimpleNamespace(get_version=lambda: "v2")))
    bin_folder = tmp_path / "bin"
    put_first_on_path(monkeypatch, bin_folder)
    return bin_folder


@pytest.mark.not_under_sanitizer(
    "thread", reason="the fake gcloud is a shell script, and the shell crashes with ThreadSanitizer's "
                     "runtime preloaded")
def test_cloud_pull_runs_gcloud_with_an_argument_vector(setup_module, cloud, tmp_path, monkeypatch,
                                                        capsys):
    gcloud = FakeProgram(cloud, "gcloud")
    # A home whose path a shell would take for several commands.
    home = tmp_path / "my home; touch pwned $(touch pwned2)"
    home.mkdir()
    monkeypatch.setenv("ZIMRA_HOME", str(home))
    monkeypatch.chdir(tmp_path)

    installer = run_pull(setup_module, pull_args(project_id="project-1", dataset_id="dataset_9.a"))

    assert installer.error is None and installer.installing is False
    folder = dataset_folder(str(home))
    bucket = "gs://zimra-datasets-production-v2/projects/project-1/datasets/dataset_9.a"
    assert gcloud.calls == [["alpha", "storage", "cp", "-r", bucket + "/train", bucket + "/valid",
                             bucket + "/test", folder]]
    assert not (tmp_path / "pwned").exists() and not (tmp_path / "pwned2").exists()
    with open(os.path.join(folder, "manifest.json")) as file:
        assert json.load(file) == {"files": {}, "classes": CLASSES}
    assert os.path.exists(os.path.join(folder, "configuration.yaml"))
    output = capsys.readouterr().out
    assert "pulling cats dataset..." in output
    assert "cats dataset pulled successfully in less than a second\n" in output
    assert summary(output) == []


@pytest.mark.parametrize("changes, message", [
    ({"dataset_id": None}, "no dataset_id"),
    ({"classes": None}, "no classes"),
    ({"dataset_id": "*"}, "dataset id '*'"),
    ({"dataset_id": "../other"}, "dataset id '../other'"),
    ({"project_id": "p/1"}, "project id 'p/1'"),
    ({"project_id": ".."}, "project id '..'"),
])
def test_cloud_pull_refuses_missing_or_unsafe_ids(setup_module, cloud, home, changes, message):
    gcloud = FakeProgram(cloud, "gcloud")

    installer = run_pull(setup_module, pull_args(**changes))

    assert isinstance(installer.error, ValueError)
    assert message in str(installer.error)
    assert gcloud.calls == []
    assert not os.path.exists(os.path.join(dataset_folder(str(home)), "manifest.json"))


@pytest.mark.not_under_sanitizer(
    "thread", reason="the fake gcloud is a shell script, and the shell crashes with ThreadSanitizer's "
                     "runtime preloaded")
def test_cloud_pull_that_gcloud_fails_is_a_failure(setup_module, cloud, home):
    FakeProgram(cloud, "gcloud", status=1, stderr="ERROR: bucket not found\n")

    installer = run_pull(setup_module, pull_args())

    assert installer.installing is False
    assert isinstance(installer.error, RuntimeError)
    assert "gcloud ended with status 1: ERROR: bucket not found" in str(installer.error)
    assert not os.path.exists(os.path.join(dataset_folder(str(home)), "manifest.json"))


@pytest.mark.not_under_sanitizer(
    "thread", reason="the fake gcloud is a shell script, and the shell crashes with ThreadSanitizer's "
                     "runtime preloaded")
def test_cloud_pull_lets_the_loop_run_while_gcloud_copies(setup_module, cloud, home, tmp_path):
    # This gcloud copies nothing until a task on the loop says so: it gives
    # up, and fails, if the loop never gets to say it.
    go = tmp_path / "go"
    cloud.mkdir(parents=True, exist_ok=True)
    gcloud = cloud / "gcloud"
    gcloud.write_text("#!/bin/sh\n"
                      f"for i in $(seq 300); do [ -e {shlex.quote(str(go))} ] && exit 0; sleep 0.1; done\n"
                      "exit 1\n")
    gcloud.chmod(0o755)
    installer = setup_module.DatasetInstaller(pull_args())

    async def scenario():
        await installer.install()
        await asyncio.sleep(0.05)
        go.touch()
        while installer.installing:
            await asyncio.sleep(0.005)

    asyncio.get_event_loop().run_until_complete(scenario())
    assert installer.error is None
    assert os.path.exists(os.path.join(dataset_folder(str(home)), "manifest.json"))


# ---------------------------------------------------------------------------
# Names of the session's fields


def tree(root):
    """Every folder and file below `root`."""
    found = set()
    for parent, folders, files in os.walk(root):
        for name in folders + files:
            found.add(os.path.relpath(os.path.join(parent, name), root))
    return found


@pytest.mark.parametrize("field", ["dataset", "field_path_name", "subfield_path_name"])
@pytest.mark.parametrize("value", ["../../../../../ESCAPED-dataset", "../../etc", "..", ".", "", "a/b",
                                   "/tmp/ESCAPED", "a\\b", "a\0b", 7])
def test_path_like_names_in_the_session_fields_are_refused_before_any_folder_is_made(
        setup_module, store, server, tmp_path, monkeypatch, field, value):
    monkeypatch.setenv("ZIMRA_HOME", str(tmp_path / "home"))
    (tmp_path / "home").mkdir()
    store.publish({"a.txt": b"a"})
    before = tree(tmp_path)

    installer = run_pull(setup_module, pull_args(**{field: value}))

    assert installer.installing is False
    assert isinstance(installer.error, ValueError)
    assert "is not a folder name" in str(installer.error) and repr(value) in str(installer.error)
    assert tree(tmp_path) == before
    assert server.requests == [] and store.connector_stub.calls == []


# ---------------------------------------------------------------------------
# Files that fail


@pytest.fixture
def retry_waits(monkeypatch):
    """The 5-second waits between attempts, recorded and taken at once. A
    pull that keeps retrying is stopped with a failure of its own."""
    waits = []
    real_sleep = asyncio.sleep

    async def sleep(seconds, *rest):
        if seconds == 5:
            waits.append(seconds)
            if len(waits) > 20:
                raise AssertionError("retried without end")
        await real_sleep(0)

    monkeypatch.setattr(asyncio, "sleep", sleep)
    return waits


def raw_200(body, announced=None):
    """A 200 answer holding `body`, announcing `announced` bytes."""
    length = len(body) if announced is None else announced
    return Raw(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % length + body)


FILE = b"the real bytes of the file" * 10
ERROR_PAGE = b"<html><body>503 try later</body></html>"
LONG_NAME = "train/" + "n" * 300 + ".png"

# name, the answers before the file itself, then: retry waits taken and the
# file in place, or the text the failure of the pull holds
HOSTILE_FILES = [
    pytest.param("x.png", [Error(404)], "server answered 404", id="not-found"),
    pytest.param("x.png", [Error(403)], "server answered 403", id="forbidden"),
    pytest.param("x.png", [Error(410)], "server answered 410", id="gone"),
    pytest.param("x.png", [Redirect("file:///etc/passwd")], "Protocol \"file\" not supported",
                 id="redirect-to-a-file-url"),
    pytest.param(LONG_NAME, [], "File name too long", id="name-too-long-for-the-file-system"),
    pytest.param("x.png", [raw_200(ERROR_PAGE)] * 3, "does not match its MD5 etag", id="three-mismatches"),
    pytest.param("x.png", [Error(503), Error(502)], 2, id="server-errors"),
    pytest.param("x.png", [Error(408)], 1, id="request-timeout"),
    pytest.param("x.png", [Error(429)], 1, id="too-many-requests"),
    pytest.param("x.png", [Cut(10)], 1, id="connection-cut"),
    pytest.param("x.png", [raw_200(ERROR_PAGE)], 1, id="error-page-as-200"),
    pytest.param("x.png", [raw_200(FILE[:20])], 1, id="short-body-as-200"),
    pytest.param("x.png", [raw_200(ERROR_PAGE), raw_200(FILE[:20])], 2, id="two-mismatches"),
]


@pytest.mark.parametrize("name, answers, outcome", HOSTILE_FILES)
def test_a_file_that_fails_for_good_ends_the_pull_and_one_that_may_pass_is_retried(
        setup_module, store, server, folder, retry_waits, name, answers, outcome):
    store.publish({"fine.txt": b"fine", name: FILE})
    server.script("/v1/1", *answers)

    installer = run_pull(setup_module, pull_args())

    assert installer.installing is False
    on_disk = folder_files(folder)
    if isinstance(outcome, int):
        assert installer.error is None
        assert retry_waits == [5] * outcome
        assert on_disk[name] == FILE and on_disk["fine.txt"] == b"fine"
        return
    assert isinstance(installer.error, RuntimeError)
    message = str(installer.error)
    assert "couldn't download 1 files of the cats dataset" in message
    assert os.path.join(folder, *name.split("/")) in message
    assert outcome in message and outcome in str(installer.error.__context__)
    # No more attempts than the failure takes, and no wrong bytes kept.
    assert len(server.requests_for("/v1/1")) == max(1, len(answers) if "MD5" in outcome else 1)
    assert retry_waits == [5] * (len(server.requests_for("/v1/1")) - 1)
    assert name not in on_disk and "manifest.json" not in on_disk


@pytest.mark.parametrize("files", [{"train/clash": b"file", "train/clash/x.png": b"inside"},
                                   {"train/clash/x.png": b"inside", "train/clash": b"file"}],
                         ids=["file-first", "folder-first"])
def test_a_file_beside_a_folder_of_the_same_name_ends_the_pull(setup_module, store, folder, retry_waits, files):
    store.publish(files)

    installer = run_pull(setup_module, pull_args())

    assert installer.installing is False
    assert isinstance(installer.error, RuntimeError)
    assert f"{os.path.join(folder, 'train', 'clash')!r} (cannot open the file: Is a directory)" in \
        str(installer.error)
    assert retry_waits == []


# manifest entry -> the file name the refusal quotes
REFUSED_ENTRIES = [
    pytest.param("a.png", {"url": 42, "etag": "e"}, "no HTTP(S) URL", id="url-not-text"),
    pytest.param("a.png", {"etag": "e"}, "no HTTP(S) URL", id="no-url"),
    pytest.param("a.png", "http://127.0.0.1:1/a.png", "no HTTP(S) URL", id="entry-not-an-object"),
    pytest.param("a.png", {"url": "file:///etc/passwd", "etag": "e"}, "no HTTP(S) URL", id="file-url"),
    pytest.param("a.png", {"url": "ftp://127.0.0.1/a.png", "etag": "e"}, "no HTTP(S) URL", id="ftp-url"),
    pytest.param("a.png", {"url": "http:/127.0.0.1/a.png", "etag": "e"}, "no HTTP(S) URL", id="one-slash"),
    pytest.param("a.png", {"url": "https:", "etag": "e"}, "no HTTP(S) URL", id="shorter-than-a-scheme"),
    pytest.param("a.png", {"url": "httpx://127.0.0.1/a.png", "etag": "e"}, "no HTTP(S) URL", id="longer-scheme"),
    # Full-width letters stay themselves in lower(): no ASCII scheme.
    pytest.param("a.png", {"url": "\uff48ttp://127.0.0.1/a.png", "etag": "e"}, "no HTTP(S) URL",
                 id="non-ascii-scheme"),
    pytest.param("\udcff.png", {"url": "http://127.0.0.1:1/a.png", "etag": "e"}, "outside the dataset folder",
                 id="lone-surrogate"),
]


@pytest.mark.parametrize("name, entry, text", REFUSED_ENTRIES)
def test_manifest_entries_no_download_can_satisfy_are_refused_before_any_download(
        setup_module, store, server, folder, retry_waits, name, entry, text):
    manifest = store.publish({"fine.txt": b"fine"})
    manifest["files"][name] = entry
    store.publish_manifest(manifest)

    installer = run_pull(setup_module, pull_args())

    assert installer.installing is False
    assert type(installer.error) is ValueError
    assert text in str(installer.error) and repr(name) in str(installer.error)
    assert fetched(server) == [] and retry_waits == []
