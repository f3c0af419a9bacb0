// Streamed detection of a video: the caller gets the frames one by one, as
// the server detects them, through a DetectionIterator.
#include "algorithm.hpp"

#include <zimra_runtime/errors.hpp>
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/pyclass.hpp>

namespace zimra_od {
namespace {

void set_can_detect(bool value) { zrt::this_module().attr("can_detect") = value; }

py::object detect_video_iterator(py::object self, py::object video, py::object alpha, py::object max_buffer_size,
                                 py::object draw_detections) {
    py::object sio = new_client();
    py::object name = py::str(self.attr("algorithm_name"));
    py::object detection_iterator = zrt::global(detection_iterator_class)(
        self.attr("field_name"), self.attr("subfield_name"), self.attr("algorithm_name"), sio, video, alpha,
        max_buffer_size, draw_detections);
    set_can_detect(false);
    ExchangePtr exchange = exchange_of(detection_iterator, detection_iterator_class);
    // The iterator holds the client, the client its handlers: the handlers
    // hold both weakly so that a dropped sequence can be collected.
    py::object client = py::weakref(sio);
    py::object buffer = py::weakref(detection_iterator);

    on(sio, py::cpp_function(
                [exchange, client, video](py::args) {
                    try {
                        py::dict request;
                        request["video"] = sent_path(video.attr("path"));
                        client().attr("emit")("start_video_detection", request);
                    } catch (py::error_already_set &err) {
                        exchange->fail(zrt::exception_of(err));
                        disconnect_later(*exchange, client());
                    }
                },
                py::name("connect")));
    on(sio, py::cpp_function(
                [exchange, client, buffer, video, name](py::args) {
                    try {
                        info(name + py::str(" started detecting ") + py::str(video.attr("path")));
                        py::object iterator = buffer();
                        if (!iterator.is_none()) {
                            iterator.attr("start")();
                        }
                        set_can_detect(true);
                        exchange->set(&Exchange::ready_);
                    } catch (py::error_already_set &err) {
                        exchange->fail(zrt::exception_of(err));
                        disconnect_later(*exchange, client());
                    }
                },
                py::name("video_loaded")));
    on(sio, py::cpp_function(
                [exchange, client](py::args args) {
                    py::object message = reported_error_text(args);
                    py::object detection_error = zrt::global("object_detection_exceptions").attr("DetectionError");
                    // The line first: the caller's sequence ends on the
                    // failure, and its error must not come before the line.
                    error_line(message);
                    exchange->fail(detection_error(message));
                    disconnect_later(*exchange, client());
                    zrt::raise_new(detection_error, message);
                },
                py::name("error_ocurred")));
    on(sio, py::cpp_function(
                [buffer](py::args args) {
                    py::object iterator = buffer();
                    if (!iterator.is_none()) {
                        iterator.attr("add_to_buffer")(args.size() > 0 ? py::object(args[0]) : py::none());
                    }
                },
                py::name("detected")));
    // A server that ends the video the way it does for a file: the sequence
    // then ends with the frames it got, and says so if they are too few.
    on(sio, py::cpp_function(
                [exchange](py::args) {
                    exchange->set(&Exchange::ended_);
                    exchange->mark_lost();
                },
                py::name("video_ended")));
    on(sio, py::cpp_function([exchange](py::args) { exchange->mark_lost(); }, py::name("disconnect")));

    sio.attr("connect")(self.attr("base_url"));
    try {
        exchange->wait_until([&] {
            return exchange->get(&Exchange::ready_) || exchange->failure() || exchange->lost_for_good();
        });
        if (exchange->failure()) {
            exchange->raise_failure();
        }
        if (!exchange->get(&Exchange::ready_)) {
            raise_connection_lost("before the video was loaded");
        }
    } catch (...) {
        exchange->close();
        disconnect_quietly(*exchange, sio);
        throw;
    }
    return detection_iterator.attr("get_detections")();
}

} // namespace

void register_video_stream(zrt::PyClass &algorithm) {
    algorithm.def_private("__detect_video_iterator", &detect_video_iterator, py::arg("video"), py::arg("alpha"),
                          py::arg("max_buffer_size"), py::arg("draw_detections"));
}

} // namespace zimra_od
