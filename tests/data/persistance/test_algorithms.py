import pytest
from sqlalchemy.orm import Session

from zimra.__internal.data.persistance import algorithms
from zimra.__internal.data.persistance import config as database
from zimra.__internal.data.persistance.models import Algorithm


class RecordingSession:
    """The shared session, with a log of the changes the store asks for."""

    def __init__(self, real):
        self.real = real
        self.calls = []

    def __getattr__(self, name):
        return getattr(self.real, name)

    def add(self, record):
        self.calls.append(("add", record.name))
        self.real.add(record)

    def delete(self, record):
        self.calls.append(("delete", record.name if record is not None else None))
        self.real.delete(record)

    def commit(self):
        self.calls.append(("commit",))
        self.real.commit()


def stored():
    with Session(database.engine) as own:
        return sorted(
            (a.name, a.field_name, a.subfield_name, a.label_format)
            for a in own.query(Algorithm).all()
        )


@pytest.fixture
def recording(home, monkeypatch):
    session = RecordingSession(database.session)
    monkeypatch.setattr(algorithms, "session", session)
    return session


@pytest.mark.parametrize(
    "before, operation, calls, after",
    [
        pytest.param(
            [],
            lambda: algorithms.save("yolo", "computer-vision", "object-detection", "yolov8"),
            [("add", "yolo"), ("commit",)],
            [("yolo", "computer-vision", "object-detection", "yolov8")],
            id="save-new-name-commits-once",
        ),
        pytest.param(
            [("yolo", "computer-vision", "object-detection", "yolov8")],
            lambda: algorithms.save(
                name="yolo", field_name="cv", subfield_name="ocr", label_format="paddleocr"
            ),
            [("delete", "yolo"), ("commit",), ("add", "yolo"), ("commit",)],
            [("yolo", "cv", "ocr", "paddleocr")],
            id="save-existing-name-replaces-in-two-commits",
        ),
        pytest.param(
            [("yolo", "cv", "od", "yolov8"), ("paddle", "cv", "ocr", "paddleocr")],
            lambda: algorithms.delete("yolo"),
            [("delete", "yolo"), ("commit",)],
            [("paddle", "cv", "ocr", "paddleocr")],
            id="delete-saved-name",
        ),
        pytest.param(
            [("paddle", "cv", "ocr", "paddleocr")],
            lambda: algorithms.delete(name="ghost"),
            [("delete", None), ("commit",)],
            [("paddle", "cv", "ocr", "paddleocr")],
            id="delete-unknown-name-changes-nothing",
        ),
    ],
)
def test_store_operations(recording, before, operation, calls, after):
    for record in before:
        algorithms.save(*record)
    recording.calls.clear()
    assert operation() is None
    assert recording.calls == calls
    assert stored() == after


def test_lookup_gives_the_record_or_none(home):
    assert algorithms.get("yolo") is None
    algorithms.save("yolo", "computer-vision", "object-detection", "yolov8")
    found = algorithms.get(name="yolo")
    assert (found.name, found.field_name, found.subfield_name, found.label_format) == (
        "yolo",
        "computer-vision",
        "object-detection",
        "yolov8",
    )
    assert algorithms.get("Yolo") is None
