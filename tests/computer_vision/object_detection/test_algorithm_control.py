"""Control calls and image detection against the fake algorithm server."""
import pytest

from zimra import exceptions
from zimra.computer_vision import exceptions as cv_exceptions
from zimra.computer_vision.object_detection import exceptions as od_exceptions
from zimra.computer_vision.object_detection.algorithm import ObjectDetectionAlgorithm
from zimra.computer_vision.object_detection.utils import Image, URLImage, Video


def make(server, cuda=False, **kwargs):
    return ObjectDetectionAlgorithm("computer_vision", "object_detection", "yolo", server.url, cuda, "c-1", **kwargs)


# operation, path, request body, exception class on an "error" reply
CONTROL_CALLS = [
    (lambda a: a.load_weights("best.pt", device="gpu"), "/load_weights", {"weights": "best.pt", "device": "cuda"},
     exceptions.AlgorithmWeightsLoadError),
    (lambda a: a.load_weights("best.pt", "tag", "cuda"), "/load_weights", {"weights": "best.pt", "device": "cpu"},
     exceptions.AlgorithmWeightsLoadError),
    (lambda a: a.load_weights("best.pt", device="GPU"), "/load_weights", {"weights": "best.pt", "device": "cpu"},
     exceptions.AlgorithmWeightsLoadError),
    (lambda a: a.to_cpu(), "/to_cpu", None, exceptions.AlgorithmToCPUError),
    (lambda a: a.to_gpu(), "/to_gpu", None, exceptions.AlgorithmToGPUError),
    (lambda a: a.unload(), "/unload", None, exceptions.AlgorithmUnloadError),
    (lambda a: a.set(), "/set", {"inference_config": {}}, exceptions.AlgorithmConfigError),
    (lambda a: a.set(conf=0.5, classes=["cat"]), "/set", {"inference_config": {"conf": 0.5, "classes": ["cat"]}},
     exceptions.AlgorithmConfigError),
    (lambda a: a.detect(Image("images\\a.jpg")), "/detect", {"image": "images/a.jpg"}, od_exceptions.DetectionError),
    (lambda a: a.detect(URLImage("http://h/x\\y.png")), "/detect", {"image": "http://h/x/y.png"},
     od_exceptions.DetectionError),
]


@pytest.mark.parametrize("call, path, body, error", CONTROL_CALLS)
def test_control_call_sends_its_body_and_raises_its_class_on_an_error_reply(rest_server, call, path, body, error):
    algorithm = make(rest_server, cuda=True)
    call(algorithm)
    assert rest_server.requests[-1] == (path, body)

    # "error" fails whatever else the reply holds and whatever the status.
    rest_server.replies[path] = ({"error": "server says no", "ok": True}, 200)
    with pytest.raises(error) as raised:
        call(algorithm)
    assert str(raised.value) == "server says no"


def test_construction_configures_the_version_and_a_refused_version_raises(rest_server, capsys):
    make(rest_server, version="v8n")
    assert rest_server.requests == [("/set_version", {"version": "v8n"})]
    assert "configuring v8n version of yolo..." in capsys.readouterr().out

    rest_server.replies["/set_version"] = ({"error": "no such version"}, 404)
    with pytest.raises(exceptions.AlgorithmVersionNotFound, match="no such version"):
        make(rest_server)
    assert rest_server.requests[-1] == ("/set_version", {"version": "default"})


def test_a_reply_that_is_not_a_json_object_is_a_failure(rest_server):
    algorithm = make(rest_server)
    rest_server.replies["/unload"] = ([1, 2], 200)
    with pytest.raises(exceptions.AlgorithmUnloadError, match="no JSON object"):
        algorithm.unload()


def test_an_error_status_without_error_key_still_succeeds(rest_server, capsys):
    algorithm = make(rest_server)
    rest_server.replies["/to_cpu"] = ({"note": "busy"}, 500)
    algorithm.to_cpu()
    assert "yolo ready" in capsys.readouterr().out


def test_device_words_follow_the_requested_moves(rest_server, capsys):
    algorithm = make(rest_server, cuda=True)
    algorithm.unload()
    algorithm.to_gpu()
    algorithm.unload()
    rest_server.replies["/to_cpu"] = ({"error": "stuck"}, 200)
    with pytest.raises(exceptions.AlgorithmToCPUError):
        algorithm.to_cpu()
    out = capsys.readouterr().out
    assert "unloading yolo from ram..." in out
    assert "sending yolo to gpu..." in out
    assert "unloading yolo from gpu memory..." in out
    assert "sending yolo to cpu..." in out
    # The field names the device asked for, even when the move failed.
    assert algorithm.device == "cpu"


def test_to_gpu_without_cuda_sends_nothing(rest_server, capsys):
    algorithm = make(rest_server, cuda=False)
    sent = len(rest_server.requests)
    with pytest.raises(exceptions.AlgorithmToGPUError, match="^cuda is not available in your system.$"):
        algorithm.to_gpu()
    assert len(rest_server.requests) == sent
    assert algorithm.device == "cpu"
    assert "ERROR:" in capsys.readouterr().out


def test_image_detection_returns_the_reply_and_prints_the_path_unchanged(rest_server, capsys):
    algorithm = make(rest_server)
    reply = algorithm.detect(Image("images\\a.jpg"))
    assert reply == {"image": "images/a.jpg", "detections": rest_server.image_detections}
    assert "images\\a.jpg detected by yolo" in capsys.readouterr().out


def test_set_prints_the_settings_in_the_callers_order(rest_server, capsys):
    make(rest_server).set(a=1, b=True)
    assert "configuring yolo with the following parameters: a=1, b=True\n" in capsys.readouterr().out


def test_a_medium_of_another_class_is_refused(rest_server, capsys):
    algorithm = make(rest_server)
    message = ("object detection algorithms must recieve an Image or Video object as input, "
               "but recieved type str.")
    with pytest.raises(exceptions.BadAlgorithmInput) as raised:
        algorithm.detect("images/a.jpg")
    assert str(raised.value) == message
    assert message in capsys.readouterr().out


@pytest.mark.parametrize("output", ["", "clip.AVI", "clip.avi.tmp"])
def test_an_output_name_not_ending_in_avi_is_refused_before_anything_is_sent(rest_server, video_path, output):
    algorithm = make(rest_server)
    with pytest.raises(cv_exceptions.BadVideoFilename, match="must have a .avi extension"):
        algorithm.detect(Video(video_path), output=output)
    assert rest_server.events == []


def test_import_raises_the_engine_packet_limit_and_binds_no_run_flags():
    from fakes.processes import run_python

    done = run_python(
        "from engineio.payload import Payload\n"
        "before = Payload.max_decode_packets\n"
        "from zimra.computer_vision.object_detection import algorithm\n"
        "print(before, Payload.max_decode_packets,"
        " [hasattr(algorithm, n) for n in ('can_detect', 'finished', 'training')])\n")
    before, after, flags = done.stdout.split(" ", 2)
    assert before != "99999" and after == "99999"
    assert flags.strip() == "[False, False, False]"
