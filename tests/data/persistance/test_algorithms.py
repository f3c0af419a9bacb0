import pytest
from sqlalchemy.orm import Session

from zimra.__internal.data.persistance import algorithms
from zimra.__internal.data.persistance import config as database
from zimra.__internal.data.persistance.models import Algorithm


def stored():
    with Session(database.engine) as own:
        return sorted(
            (a.name, a.field_name, a.subfield_name, a.label_format)
            for a in own.query(Algorithm).all()
        )


@pytest.mark.parametrize(
    "before, operation, after",
    [
        pytest.param(
            [],
            lambda: algorithms.save("yolo", "computer-vision", "object-detection", "yolov8"),
            [("yolo", "computer-vision", "object-detection", "yolov8")],
            id="save-new-name",
        ),
        pytest.param(
            [("yolo", "computer-vision", "object-detection", "yolov8")],
            lambda: algorithms.save(
                name="yolo", field_name="cv", subfield_name="ocr", label_format="paddleocr"
            ),
            [("yolo", "cv", "ocr", "paddleocr")],
            id="save-existing-name-replaces-it",
        ),
        pytest.param(
            [("yolo", "cv", "od", "yolov8"), ("paddle", "cv", "ocr", "paddleocr")],
            lambda: algorithms.delete("yolo"),
            [("paddle", "cv", "ocr", "paddleocr")],
            id="delete-saved-name",
        ),
        pytest.param(
            [("paddle", "cv", "ocr", "paddleocr")],
            lambda: algorithms.delete(name="ghost"),
            [("paddle", "cv", "ocr", "paddleocr")],
            id="delete-unknown-name-changes-nothing",
        ),
    ],
)
def test_store_operations(home, before, operation, after):
    for record in before:
        algorithms.save(*record)
    assert operation() is None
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
