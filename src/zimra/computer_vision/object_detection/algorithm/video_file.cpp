// Detection of a whole video into an annotated .avi file: the server streams
// one frame's detections at a time and the companion Video draws and writes
// them on its own thread. The caller waits until the server ends the video,
// reports an error, drops the connection, or Ctrl-C ends the run.
#include "algorithm.hpp"

#include <zimra_runtime/errors.hpp>
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/pyclass.hpp>
#include <zimra_runtime/python.hpp>

namespace zimra_od {
namespace {

bool drawing(py::handle video) { return zrt::truthy(video.attr("drawing_thread").attr("is_alive")()); }

void set_finished(bool value) { zrt::this_module().attr("finished") = value; }

py::object message_of(const py::args &args) { return args.size() > 0 ? py::object(args[0]) : py::str(""); }

// SIGINT handling for one call: installed only where Python delivers
// signals (the main thread), and the previous handler put back when the
// call ends, whatever way it ends, so Ctrl-C keeps working afterwards.
class InterruptHandler {
public:
    explicit InterruptHandler(py::cpp_function handler) {
        py::object threading = zrt::global("threading");
        if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) {
            return;
        }
        signal_ = zrt::global("signal");
        py::object sigint = signal_.attr("SIGINT");
        previous_ = signal_.attr("getsignal")(sigint);
        signal_.attr("signal")(sigint, handler);
    }
    InterruptHandler(const InterruptHandler &) = delete;
    InterruptHandler &operator=(const InterruptHandler &) = delete;
    ~InterruptHandler() {
        // None: the handler in place was not set from Python; leave ours.
        if (!signal_ || previous_.is_none()) {
            return;
        }
        py::error_scope keep_pending_error;
        try {
            signal_.attr("signal")(signal_.attr("SIGINT"), previous_);
        } catch (py::error_already_set &) {
        }
    }

private:
    py::object signal_;
    py::object previous_;
};

void detect_video(py::object self, py::object video, py::object output, py::object show_progress,
                  py::object alpha) {
    py::object sio = new_client();
    set_finished(false);
    auto exchange = std::make_shared<Exchange>();
    // The handlers live as long as the client; they hold it weakly so the
    // two don't keep each other alive.
    py::object client = py::weakref(sio);
    py::object name = py::str(self.attr("algorithm_name"));

    on(sio, py::cpp_function(
                [exchange, client, self, video, output, show_progress, alpha, name](py::args) {
                    try {
                        py::dict request;
                        request["video"] = sent_path(video.attr("path"));
                        client().attr("emit")("detect_video", request);
                        info(name + py::str(" started detecting ") + py::str(video.attr("path")) +
                             py::str(" and saving it to ") + py::str(output));
                        video.attr("start")(self.attr("field_name"), self.attr("subfield_name"), name, output,
                                            show_progress, alpha);
                    } catch (py::error_already_set &err) {
                        exchange->fail(zrt::exception_of(err));
                        disconnect_later(*exchange, client());
                    }
                },
                py::name("connect")));
    on(sio, py::cpp_function(
                [exchange, video](py::args) {
                    if (drawing(video)) {
                        video.attr("abort")();
                    }
                    set_finished(true);
                    exchange->mark_lost();
                },
                py::name("disconnect")));
    on(sio, py::cpp_function(
                [exchange, client, video](py::args) {
                    // The caller returns once the file is complete, and
                    // finds the run finished: the flag is set before its
                    // wait ends, as the disconnect lets it run at once.
                    try {
                        video.attr("close")();
                    } catch (py::error_already_set &err) {
                        exchange->fail(zrt::exception_of(err));
                    }
                    set_finished(true);
                    exchange->set(&Exchange::ended_);
                    disconnect_later(*exchange, client());
                },
                py::name("video_ended")));
    on(sio, py::cpp_function(
                [exchange, client, video](py::args args) {
                    py::object message = reported_error_text(args);
                    py::object detection_error = zrt::global("object_detection_exceptions").attr("DetectionError");
                    try {
                        video.attr("close")();
                    } catch (py::error_already_set &) {
                    }
                    // The line first: the caller's wait ends on the failure
                    // and prints its closing line.
                    error_line(message);
                    set_finished(true);
                    exchange->fail(detection_error(message));
                    disconnect_later(*exchange, client());
                    zrt::raise_new(detection_error, message);
                },
                py::name("error_ocurred")));
    on(sio, py::cpp_function(
                [video](py::args args) {
                    // A frame that can't be drawn is dropped; the run goes on.
                    try {
                        if (drawing(video)) {
                            video.attr("draw")(message_of(args));
                        }
                    } catch (py::error_already_set &) {
                    }
                },
                py::name("detected")));

    InterruptHandler interrupt(py::cpp_function(
        [exchange, video](py::args) {
            if (exchange->get(&Exchange::interrupted_) || exchange->get(&Exchange::ended_)) {
                return;
            }
            if (drawing(video)) {
                video.attr("abort")();
            }
            set_finished(true);
            exchange->set(&Exchange::interrupted_);
        },
        py::name("signal_handler")));

    sio.attr("connect")(self.attr("base_url"));
    try {
        exchange->wait_until([&] {
            return exchange->failure() || exchange->get(&Exchange::ended_) ||
                   exchange->get(&Exchange::interrupted_) || exchange->lost_for_good();
        });
    } catch (...) {
        // Only another signal handler's error gets here: stop the run.
        try {
            if (drawing(video)) {
                video.attr("abort")();
            }
        } catch (py::error_already_set &) {
        }
        disconnect_quietly(*exchange, sio);
        throw;
    }
    info(name + py::str(" finished detecting ") + py::str(video.attr("path")));
    if (exchange->failure()) {
        exchange->raise_failure();
    }
    if (!exchange->get(&Exchange::ended_) && !exchange->get(&Exchange::interrupted_)) {
        raise_connection_lost("before the video ended");
    }
}

} // namespace

void register_video_file(zrt::PyClass &algorithm) {
    algorithm.def_private("__detect_video", &detect_video, py::arg("video"), py::arg("output"),
                          py::arg("show_progress"), py::arg("alpha"));
}

} // namespace zimra_od
