// DetectionIterator: the buffer between a server that streams the detections
// of a video frame by frame and the program that consumes the video frame by
// frame, with a back-pressure thread that asks the server once a second to
// pause or to resume by how many payloads wait.
#include "algorithm.hpp"

#include <zimra_runtime/errors.hpp>
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/pyclass.hpp>
#include <zimra_runtime/python.hpp>
#include <zimra_runtime/wait.hpp>
#include <zimra_runtime/worker.hpp>

namespace zimra_od {
namespace {

using namespace pybind11::literals;

// Only sets up state; no thread runs and nothing is sent until start(). The exchange has to be
// attached here because the other methods fetch it from the object and wake or wait on it.
void init(py::object self, py::object field_name, py::object subfield_name, py::object algorithm_name,
          py::object sio, py::object video, py::object alpha, py::object max_buffer_size,
          py::object draw_detections) {
    self.attr("field_name") = field_name;
    self.attr("subfield_name") = subfield_name;
    self.attr("algorithm_name") = algorithm_name;
    self.attr("sio") = sio;
    self.attr("video") = video;
    self.attr("alpha") = alpha;
    self.attr("max_buffer_size") = max_buffer_size;
    self.attr("draw_detections") = draw_detections;
    self.attr("buffer") = py::list();
    self.attr("video_loaded") = false;
    self.attr("current_frame") = 0;
    attach_exchange(self, detection_iterator_class);
}

// Setting video_loaded before notify() lets a consumer asleep in take() find it true when it
// wakes. Call it once per iterator, since another call would start a second back-pressure thread.
void start(py::object self) {
    self.attr("video_loaded") = true;
    self.attr("buffer_check_thread") = zrt::python_thread(self.attr("check_buffer"));
    self.attr("buffer_check_thread").attr("start")();
    exchange_of(self, detection_iterator_class)->notify();
}

// Appends before notifying, so a woken consumer finds the payload. Payloads may arrive before
// start(); they stay in the buffer until video_loaded is true.
void add_to_buffer(py::object self, py::object detection) {
    self.attr("buffer").attr("append")(detection);
    exchange_of(self, detection_iterator_class)->notify();
}

// current_frame counts the frames the consumer has finished with. With frames_count 3 this holds
// for 0, 1 and 2 and fails at 3; a video of 0 frames is over at once.
bool frames_left(py::handle self) {
    return self.attr("current_frame") < self.attr("video").attr("frames_count");
}

void check_buffer(py::object self) {
    // Any failure ends the thread quietly; the consumer goes on without it.
    try {
        ExchangePtr exchange = exchange_of(self, detection_iterator_class);
        // Ends with the video, or as soon as the consumer is gone.
        while (!exchange->closed() && frames_left(self)) {
            py::int_ waiting(py::len(self.attr("buffer")));
            // Strictly greater: with a max_buffer_size of 150, 150 waiting payloads still send
            // resume and 151 send pause. The event goes out on each pass, even when the state has
            // not changed.
            bool pause = waiting > self.attr("max_buffer_size");
            self.attr("sio").attr("emit")(pause ? "pause_video_detection" : "resume_video_detection");
            // close() cuts the sleep short, so the thread does not linger for the rest of the
            // second after the consumer has gone.
            if (exchange->sleep_unless_closed(1.0)) {
                break;
            }
        }
    } catch (py::error_already_set &) {
    } catch (std::exception &) {
    }
}

// What get_detections hands out: one processed frame per buffered payload,
// oldest first, until the video's frame count is reached. Closing it, or
// dropping it, stops the back-pressure thread and closes the connection.
class DetectionStream : public IteratorStream<DetectionStream> {
public:
    explicit DetectionStream(py::object iterator) : IteratorStream(std::move(iterator), detection_iterator_class) {}

    py::object take() {
        py::object self = iterator_;
        // The consumer has moved past the frame handed out last.
        if (handed_out_) {
            handed_out_ = false;
            // Counting is put off until the next call, so current_frame is the index of the frame
            // the program is working on. In a video of 2 frames, the third call moves it from 1 to
            // 2 and ends the stream.
            self.attr("current_frame") = py::object(self.attr("current_frame")) + py::int_(1);
        }
        for (;;) {
            // Read before the state is examined: a payload or failure that arrives after the
            // checks moves the count past `seen`, and the wait below returns at once instead of
            // missing it.
            std::uint64_t seen = exchange_->generation();
            if (exchange_->closed()) {
                done_ = true;
                throw py::stop_iteration();
            }
            // Comes before the failure and loss checks, so a video whose frames were all consumed
            // ends normally even if the connection broke afterwards.
            if (!frames_left(self)) {
                done_ = true;
                exchange_->close();
                disconnect_quietly(*exchange_, self.attr("sio"));
                info(py::str(self.attr("algorithm_name")) + py::str(" finished detecting ") +
                     py::str(self.attr("video").attr("path")));
                throw py::stop_iteration();
            }
            if (exchange_->failure()) {
                release();
                exchange_->raise_failure();
            }
            py::object buffer = self.attr("buffer");
            if (zrt::truthy(self.attr("video_loaded")) && py::len(buffer) > 0) {
                // The payload is gone from the buffer once popped. If process() throws, next()
                // releases the stream, so the frame is not tried again.
                py::object payload = buffer.attr("pop")(0);
                py::object item = self.attr("video").attr("process")(payload, self.attr("alpha"),
                                                                   self.attr("draw_detections"));
                handed_out_ = true;
                return item;
            }
            // Reached only when no payload can be handed out, so frames that arrived before the
            // loss are still delivered. An exchange marked as ended gives DetectionError, for
            // example "after 7 of 10 frames"; otherwise the loss is raised as a connection error.
            if (exchange_->lost_for_good()) {
                release();
                py::object count = py::str(self.attr("current_frame"));
                py::object total = py::str(self.attr("video").attr("frames_count"));
                if (exchange_->get(&Exchange::ended_)) {
                    py::object detection_error =
                        zrt::global("object_detection_exceptions").attr("DetectionError");
                    py::str message = py::str(self.attr("algorithm_name")) + py::str(" ended ") +
                                      py::str(self.attr("video").attr("path")) + py::str(" after ") + count +
                                      py::str(" of ") + total + py::str(" frames");
                    zrt::raise_new(detection_error, message);
                }
                raise_connection_lost(("after " + count.cast<std::string>() + " of " + total.cast<std::string>() +
                                       " frames")
                                          .c_str());
            }
            exchange_->wait(seen, wait_slice);
            zrt::check_signals();
        }
    }

private:
    bool handed_out_ = false;
};

// Streams made from one iterator share its buffer, frame counter and exchange, so closing one ends
// the others too.
py::object get_detections(py::object self) { return py::cast(std::make_unique<DetectionStream>(self)); }

} // namespace

void register_detection_iterator(py::module_ &m) {
    // Registered without a constructor, so Python code gets a stream from get_detections and
    // cannot build one itself.
    py::class_<DetectionStream>(m, "_DetectionStream", "The processed frames of a streamed video.")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &DetectionStream::next)
        .def("close", &DetectionStream::close);

    zrt::PyClass cls(m, detection_iterator_class);
    cls.def("__init__", &init, py::arg("field_name"), py::arg("subfield_name"), py::arg("algorithm_name"),
            py::arg("sio"), py::arg("video"), py::arg("alpha"), py::arg("max_buffer_size"),
            py::arg("draw_detections"))
        .def("start", &start)
        .def("add_to_buffer", &add_to_buffer, py::arg("detection"))
        .def("check_buffer", &check_buffer)
        .def("get_detections", &get_detections);
}

} // namespace zimra_od
