"""The platform's dataset storage for pull tests and benchmarks: a dataset
manifest and the files it names, served by a FileServer on 127.0.0.1, and a
stand-in for the dataset connector that hands out the manifest's URL.

    store = DatasetStore(server)
    manifest = store.publish({"train/images/a.jpg": b"...", ...})
    setup.dataset_connector = store.connector()
"""
import asyncio
import hashlib
import json
import os
import types

CLASSES = [
    {"id": 1, "name": "cat", "color": "#ff0000", "is_superclass": False},
    {"id": 2, "name": "animal", "color": "#00ff00", "is_superclass": True},
]


def pull_args(**changes):
    """The record a training session hands to the installer."""
    values = dict(project_id="project-1", dataset="cats", dataset_id="dataset-1",
                  field_path_name="computer-vision", subfield_path_name="object-detection",
                  classes=CLASSES)
    values.update(changes)
    return types.SimpleNamespace(**values)


def dataset_folder(home, args=None):
    args = args or pull_args()
    return os.path.join(home, ".zimra", args.field_path_name, args.subfield_path_name, "datasets",
                        args.dataset, "formats", "zimra")


class DatasetStore:
    def __init__(self, server):
        self.server = server
        self.version = 0

    def publish(self, files, etags=None, classes=CLASSES):
        """Serves `files` ({manifest name: bytes}) under fresh URLs and a
        manifest naming them, in the given order; the etag of a file is the
        digest of its bytes unless `etags` names another. Returns the manifest."""
        self.version += 1
        etags = etags or {}
        entries = {}
        for number, (name, data) in enumerate(files.items()):
            path = f"/v{self.version}/{number}"
            self.server.add(path, data)
            entries[name] = {"url": self.server.url(path),
                             "etag": etags.get(name, hashlib.md5(data).hexdigest())}
        manifest = {"files": entries, "classes": classes}
        self.publish_manifest(manifest)
        return manifest

    def publish_manifest(self, manifest):
        self.server.add("/manifest.json", json.dumps(manifest).encode())

    @property
    def manifest_url(self):
        return self.server.url("/manifest.json")

    def connector(self):
        return Connector(self.manifest_url)


class Connector:
    """The dataset connector's manifest call, answered at once."""

    def __init__(self, url):
        self.url = url
        self.calls = []

    def get_dataset_manifest_url(self, project_id, dataset):
        self.calls.append((project_id, dataset))
        return self.url


def run_pull(setup, args, **options):
    """Pulls as a training session does: install(), then poll `installing`.
    Returns the installer."""
    installer = setup.DatasetInstaller(args, **options)
    loop = asyncio.get_event_loop()

    async def pulled():
        await installer.install()
        while installer.installing:
            await asyncio.sleep(0.005)

    loop.run_until_complete(pulled())
    return installer


def folder_files(folder):
    """{"/"-separated relative path: bytes} of every file below `folder`."""
    found = {}
    for parent, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(parent, name)
            with open(path, "rb") as file:
                found[os.path.relpath(path, folder).replace(os.sep, "/")] = file.read()
    return found
