"""Every reading of outside JSON (data files, a translation's label files and
manifest, a pull's manifest) takes exactly the texts json.loads takes, with
the values it gives, and refuses the others as Python's reader refuses them.
The table holds a case of each rule of the grammar, and cut and malformed
texts."""
import json
import os

import pytest

from fakes.dataset_store import DatasetStore, dataset_folder, folder_files, pull_args, run_pull
from fakes.datasets import CLASSES, pulled_dataset, tree
from fakes.files import FileServer
from fakes.json_values import same
from zimra.__internal.utils.io import exceptions
from zimra.__internal.utils.io import operations

# Values, each put where a document holds a value.
VALUES = [
    b"NaN", b"Infinity", b"-Infinity", b"-NaN", b"nan", b"infinity",
    b"123456789012345678901234567890", b"-123456789012345678901234567890", b"18446744073709551615",
    b"18446744073709551616", b"-9223372036854775808", b"-9223372036854775809",
    b"-0", b"-0.0", b"0.0", b"1E5", b"1e+5", b"2.5e-3",
    b"1e400", b"-1e400", b"1e-400", b"-1e-400", b"5e-324", b"2.4703282292062327e-324", b"1.7976931348623159e308",
    b"01", b"-01", b"1.", b".5", b"1e", b"1e+", b"+1", b"0x10", b"1_000",
    b'"\\ud800"', b'"\\udc00"', b'"\\ud83d\\ude00"', b'"\\ud800\\ud800\\udc00"', b'"\\ud800\\n"', b'"\\ud800x"',
    b'"\\ud800\\uzzzz"', b'"\\u12"', b'"\\x41"', b'"\\/\\b\\f\\n\\r\\t\\"\\\\"', b'"\\u0000"', b'"\\u00e9"',
    b'"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"', b'"\xff"', b'"\xc3"', b'"\xed\xa0\x80"', b'"\xc0\xaf"',
    b'"tab\there"', b'"line\nbreak"', b'"\x7f"', b'"\x1f"',
    b'{"a": 1, "b": 2, "a": 3}', b'{"a": {"x": 1}, "a": [2]}', b'{"\\u0061": 1, "a": 2}', b"{}", b"[]",
    b"[1, 2,]", b'{"a": 1,}', b"[1 2]", b'{"a" 1}', b'{a: 1}', b"{'a': 1}", b"[", b'{"a":', b'"open',
    b"true", b"false", b"null", b"tru", b"True", b"None", b"nul",
    b"[" * 300 + b"]" * 300,
]

# Whole texts.
LABELS = b'[{"class_id": 7, "x": 0, "y": 0, "width": 10, "height": 10, "keypoints": []}]'
TEXTS = [
    b"", b" ", b"\xef\xbb\xbf[]", b"[] x", b"[] []", b"[]\x0b", b"\x0c[]", b"[]\x00", b"\xa0[]",
    b" \t\r\n[] \t\r\n", b"[" * 512 + b"]" * 512, b"[" * 513 + b"]" * 513,
    # past the interpreter's limit on an integer's digits
    b"[" + b"9" * 5000 + b"]",
] + [LABELS[:cut] for cut in (1, 2, 15, 30, len(LABELS) - 2, len(LABELS) - 1)]


def case_id(data):
    shown = data.decode("utf-8", "backslashreplace")
    return shown if len(shown) <= 40 else shown[:20] + f"...({len(data)} bytes)"


def python_reading(path):
    """json.loads of the file as text: its value, or its error."""
    try:
        with open(path) as file:
            return json.loads(file.read()), None
    except (ValueError, RecursionError) as error:
        return None, error


@pytest.mark.parametrize("data", [b"[" + value + b"]" for value in VALUES] + TEXTS, ids=case_id)
def test_a_data_file_reads_as_json_loads_reads_it(tmp_path, data):
    path = tmp_path / "data.json"
    path.write_bytes(data)
    value, error = python_reading(path)
    too_deep = data.count(b"[") > 512
    if error is None and not too_deep:
        assert same(operations.get_json_data_from_file(str(path)), value)
        return
    with pytest.raises(exceptions.JSONFileParseError) as caught:
        operations.get_json_data_from_file(str(path))
    if too_deep:
        assert str(caught.value).endswith(": arrays and objects nested deeper than 512 levels")
    else:
        assert str(caught.value) == f"couldn't parse json data from {path}"
        cause = caught.value.__context__
        assert (type(cause), str(cause)) == (type(error), str(error))


def canonical(data):
    """The text as json.dumps writes what json.loads read of it, or None."""
    try:
        return json.dumps(json.loads(data.decode("utf-8"))).encode()
    except ValueError:
        return None


def translated(tmp_path, translate_cli, name, label_text, manifest_text):
    """The translated tree, or the error's text, with the folder of the run
    written ROOT."""
    root = str(tmp_path / name)
    source = pulled_dataset(os.path.join(root, "in"), images={"train/x.png": (10, 10)}, labels={"train/x": []})
    with open(os.path.join(source, "train", "labels", "x.json"), "wb") as file:
        file.write(label_text)
    with open(os.path.join(source, "manifest.json"), "wb") as file:
        file.write(manifest_text)
    target = os.path.join(root, "out")
    translator = translate_cli(source, target, "yolov8")
    if translator.error is not None:
        return str(translator.error).strip('"').replace(root, "ROOT")
    return {name: data.replace(root.encode(), b"ROOT") for name, data in tree(target).items()}


MANIFEST = json.dumps({"files": {}, "classes": CLASSES}).encode()


@pytest.mark.parametrize("value", VALUES, ids=case_id)
def test_a_translation_reads_its_labels_and_manifest_as_json_loads_reads_them(tmp_path, translate_cli, value):
    """A value in a field nobody reads, of a label and of the manifest: the
    translation is that of the text as Python reads it, or fails naming the
    file Python's reader refuses."""
    label = LABELS[:-2] + b', "note": ' + value + b"}]"
    manifest = MANIFEST[:-1] + b', "note": ' + value + b"}"
    readable = canonical(label) is not None
    if readable:
        expected_label = translated(tmp_path, translate_cli, "plain-label", canonical(label), MANIFEST)
        expected_manifest = translated(tmp_path, translate_cli, "plain-manifest", LABELS, canonical(manifest))
        assert isinstance(expected_label, dict) and isinstance(expected_manifest, dict)
    else:
        expected_label = "couldn't parse json data from ROOT/in/train/labels/x.json"
        expected_manifest = "couldn't parse json data from ROOT/in/manifest.json"
    assert translated(tmp_path, translate_cli, "label", label, MANIFEST) == expected_label
    assert translated(tmp_path, translate_cli, "manifest", LABELS, manifest) == expected_manifest


@pytest.mark.parametrize("text", [
    # The class list with escapes, repeated names and white space of every kind.
    b'{"classes": [], "files": {},\r\n\t"cl\\u0061sses": ' + json.dumps(CLASSES, ensure_ascii=True).encode()
    .replace(b'"name"', b'"n\\u0061me"').replace(b"cat", b"\\u00e7at") + b"}",
    b'{"classes": ' + json.dumps(CLASSES).replace("cat", "\\ud800").encode() + b"}",
    b'{"classes": ' + json.dumps(CLASSES).replace("cat", "\\ud83d\\ude00").encode() + b"}",
], ids=["escapes", "lone surrogate", "pair"])
def test_a_translation_takes_the_class_list_python_reads(tmp_path, translate_cli, text):
    expected = translated(tmp_path, translate_cli, "plain", LABELS, canonical(text))
    assert isinstance(expected, dict)
    assert translated(tmp_path, translate_cli, "manifest", LABELS, text) == expected


@pytest.mark.parametrize("value", VALUES, ids=case_id)
def test_a_pull_reads_its_manifest_as_json_loads_reads_it(home, setup_module, monkeypatch, value):
    folder = dataset_folder(str(home))
    with FileServer(record=False) as server:
        store = DatasetStore(server)
        manifest = store.publish({"a.txt": b"a", "\u00e9.txt": b"b"})
        # The file names escaped, and the value beside the files and classes.
        text = json.dumps(manifest, ensure_ascii=True).encode()[:-1] + b', "note": ' + value + b"}"
        server.add("/manifest.json", text)
        monkeypatch.setattr(setup_module, "dataset_connector", store.connector())
        installer = run_pull(setup_module, pull_args())
    if canonical(text) is None:
        pulled = os.path.join(folder, "pulling_manifest.json")
        assert str(installer.error) == f"couldn't parse json data from {pulled}"
    else:
        assert installer.error is None
        files = folder_files(folder)
        assert (files["a.txt"], files["\u00e9.txt"]) == (b"a", b"b")
