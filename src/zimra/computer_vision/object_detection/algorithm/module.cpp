// zimra.computer_vision.object_detection.algorithm: the client of one running
// object-detection algorithm server (control over HTTP; detection of images,
// videos to a file or as a stream, and training over Socket.IO).
#include "algorithm.hpp"

namespace {

void bind(pybind11::module_ &m, const char *name, const char *module, const char *attribute = nullptr) {
    pybind11::module_ imported = zrt::import(module);
    m.attr(name) = attribute == nullptr ? pybind11::object(imported) : imported.attr(attribute);
}

} // namespace

ZIMRA_MODULE(algorithm, m) {
    bind(m, "ObjectDetectionAPI", "zimra.computer_vision.object_detection.api", "ObjectDetectionAPI");
    bind(m, "log", "zimra.__internal.utils.log");
    bind(m, "Video", "zimra.computer_vision.object_detection.utils", "Video");
    bind(m, "Image", "zimra.computer_vision.object_detection.utils", "Image");
    bind(m, "URLImage", "zimra.computer_vision.object_detection.utils", "URLImage");
    bind(m, "exceptions", "zimra.exceptions");
    bind(m, "computer_vision_exceptions", "zimra.computer_vision.exceptions");
    bind(m, "object_detection_exceptions", "zimra.computer_vision.object_detection.exceptions");
    bind(m, "socketio", "socketio");
    bind(m, "time", "time");
    bind(m, "signal", "signal");
    bind(m, "DeepLearningAPI", "zimra.api", "DeepLearningAPI");
    bind(m, "threading", "threading");
    bind(m, "Payload", "engineio.payload", "Payload");
    // Process-wide: every Socket.IO client decodes up to this many packets
    // from one payload, so long-polling bursts of detections are not refused.
    m.attr("Payload").attr("max_decode_packets") = 99999;

    zimra_od::register_exchange(m);
    zimra_od::register_detection_iterator(m);
    zimra_od::register_training_iterator(m);

    zrt::PyClass algorithm(m, zimra_od::algorithm_class, pybind11::make_tuple(m.attr("ObjectDetectionAPI")));
    zimra_od::register_control(algorithm);
    zimra_od::register_video_stream(algorithm);
    zimra_od::register_video_file(algorithm);
    zimra_od::register_training(algorithm, m);
}
