import time
import types

import pytest

from fakes.platform import Reply
from zimra.__internal.connectors import dataset, exceptions
from zimra.__internal.utils import http


class Bar:
    """Records what the progress bar is told."""

    made = []

    def __init__(self, **options):
        self.options = options
        self.n = 0
        self.positions = []
        self.closed = False
        Bar.made.append(self)

    def update(self, count):
        self.n += count
        self.positions.append(self.n)

    def close(self):
        self.closed = True


@pytest.fixture
def bars(monkeypatch):
    Bar.made = []
    monkeypatch.setattr(dataset, "tqdm", Bar)
    return Bar.made


@pytest.fixture
def pauses(monkeypatch):
    taken = []
    monkeypatch.setattr(dataset, "time", types.SimpleNamespace(sleep=taken.append))
    return taken


def task_polls(platform):
    return [r for r in platform.requests if r.path.startswith("/tasks/")]


SUCCESS = {"state": "SUCCESS", "result": "https://files/manifest.json", "complete": True}


@pytest.mark.parametrize(
    "replies, expected, positions",
    [
        pytest.param([SUCCESS], "https://files/manifest.json", [], id="first-reply-completes"),
        pytest.param([{"state": "FAILURE", "complete": True}], "", [], id="complete-without-success"),
        pytest.param([{"state": "SUCCESS"}, {"complete": True}], "", [], id="success-without-result"),
        pytest.param(
            [{"state": "SUCCESS", "result": "r1"}, {"state": "PENDING"}, {"state": "SUCCESS"},
             {"state": "STARTED", "complete": True}],
            "r1",
            [],
            id="last-success-result-kept",
        ),
        pytest.param(
            [{"state": "SUCCESS", "result": "r1"}, {"state": "SUCCESS", "result": "r2", "complete": True}],
            "r2",
            [],
            id="later-result-wins",
        ),
        pytest.param(
            [{"complete": False}, {}, {"progress": {"percent": 30}}, {"progress": {"percent": 70}},
             {"progress": {"percent": 50}, "complete": 1}],
            "",
            [30, 70, 50],
            id="bar-follows-percent",
        ),
        pytest.param(
            [Reply(404, {"error": "task not found"}), Reply(500, raw=b"oops"), Reply(200, ["x"]),
             Reply(200, "text"), Reply(200, None), {"progress": "half", "complete": False},
             {"progress": {"percent": "half"}}, SUCCESS],
            "https://files/manifest.json",
            [],
            id="error-and-odd-replies-poll-again",
        ),
    ],
)
def test_task_is_polled_until_complete(platform, bars, pauses, capsys, replies, expected, positions):
    platform.task_replies = replies

    result = dataset.get_dataset_manifest_url("proj-1", "cats")

    assert result == expected
    polls = task_polls(platform)
    assert len(polls) == len(replies)
    assert pauses == [5] * len(replies)
    assert {poll.target for poll in polls} == {"/tasks/task-1/"}
    assert all(poll.header("Authorization") == "Token test-token" and poll.body == b"{}" for poll in polls)
    [bar] = bars
    assert bar.options == {"total": 100}
    assert bar.positions == positions
    assert bar.closed
    out = capsys.readouterr().out
    assert out.endswith("creating cats dataset manifest:\n\n\n")


@pytest.mark.parametrize(
    "reply, exception, message",
    [
        (Reply(404, {"error": "no such dataset"}), exceptions.NotFound, "no such dataset"),
        (Reply(403, {"project": ["not a member"]}), exceptions.Forbidden, "not a member "),
        (Reply(202, {"task_id": "t"}), exceptions.UnkownServerError, "an unkown error occured"),
    ],
)
def test_refused_manifest_request_raises_before_any_polling(platform, bars, pauses, capsys, reply, exception,
                                                           message):
    platform.script("GET", "/projects/proj-1/datasets/image/cats/manifest/", reply)

    with pytest.raises(exception) as raised:
        dataset.get_dataset_manifest_url("proj-1", "cats")

    assert str(raised.value).startswith(message)
    assert len(platform.requests) == 1
    assert bars == [] and pauses == []
    assert "creating" not in capsys.readouterr().out


def test_manifest_reply_without_task_id_is_a_missing_key(platform, bars, pauses):
    platform.script("GET", "/projects/proj-1/datasets/image/cats/manifest/", Reply(200, {}))

    with pytest.raises(KeyError):
        dataset.get_dataset_manifest_url("proj-1", "cats")


@pytest.mark.parametrize(
    "project_id, dataset_name, path",
    [
        (42, "cats_v2", "/projects/42/datasets/image/cats_v2/manifest/"),
        ("p-1.x~", "a", "/projects/p-1.x~/datasets/image/a/manifest/"),
        ("../x", "a/b?c#d", "/projects/..%2Fx/datasets/image/a%2Fb%3Fc%23d/manifest/"),
        ("p 1", "ü", "/projects/p%201/datasets/image/%C3%BC/manifest/"),
    ],
)
def test_path_parameters_are_percent_encoded(platform, bars, pauses, project_id, dataset_name, path):
    platform.task_replies = [SUCCESS]

    dataset.get_dataset_manifest_url(project_id, dataset_name)

    assert platform.requests[0].target == path
    assert platform.requests[0].params == {"project_id": str(project_id), "dataset": dataset_name}


def test_odd_task_id_stays_inside_the_task_path(platform, bars, pauses):
    platform.script("GET", "/projects/p/datasets/image/d/manifest/", Reply(200, {"task_id": "../x/1"}))
    platform.script("GET", "/tasks/..%2Fx%2F1/", Reply(200, SUCCESS))

    assert dataset.get_dataset_manifest_url("p", "d") == SUCCESS["result"]
    assert platform.requests[1].target == "/tasks/..%2Fx%2F1/"


def test_ctrl_c_in_the_pause_ends_the_call(platform, bars, monkeypatch):
    platform.task_replies = [{"complete": False}]

    def interrupted(seconds):
        raise KeyboardInterrupt

    monkeypatch.setattr(dataset, "time", types.SimpleNamespace(sleep=interrupted))

    with pytest.raises(KeyboardInterrupt):
        dataset.get_dataset_manifest_url("proj-1", "cats")
    assert len(task_polls(platform)) == 1
    assert bars[0].closed


def test_not_logged_in_sends_nothing(platform, bars, pauses):
    platform.credentials.logged_in = False

    with pytest.raises(AssertionError, match="^you are not logged in$"):
        dataset.get_dataset_manifest_url("proj-1", "cats")
    assert platform.requests == []


def test_unreachable_platform_is_retried_without_limit(platform, bars, pauses, monkeypatch):
    retry_pauses = []
    monkeypatch.setattr(http, "time", types.SimpleNamespace(sleep=retry_pauses.append))
    platform.task_replies = [SUCCESS]
    platform.script("GET", "/projects/proj-1/datasets/image/cats/manifest/", Reply(drop=True), Reply(drop=True),
                    Reply(drop=True), Reply(drop=True), Reply(drop=True))
    platform.script("GET", "/tasks/task-1/", Reply(drop=True), Reply(drop=True), Reply(drop=True),
                    Reply(drop=True))

    assert dataset.get_dataset_manifest_url("proj-1", "cats") == SUCCESS["result"]
    # The library's own reconnections may absorb some drops; each request
    # still failed at least once and paused the default interval.
    assert len(retry_pauses) >= 2 and set(retry_pauses) == {5}


def test_real_pause_after_the_completing_reply(platform):
    """The one test that waits the real 5 seconds between polls."""
    platform.task_replies = [SUCCESS]

    started = time.monotonic()
    result = dataset.get_dataset_manifest_url("proj-1", "cats")

    assert result == SUCCESS["result"]
    assert time.monotonic() - started >= 5
    assert len(task_polls(platform)) == 1
