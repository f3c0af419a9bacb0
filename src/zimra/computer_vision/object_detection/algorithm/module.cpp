// zimra.computer_vision.object_detection.algorithm: the client of one running
// object-detection algorithm server (control over HTTP; detection of images,
// videos to a file or as a stream, and training over Socket.IO).
#include "algorithm.hpp"

#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/module.hpp>
#include <zimra_runtime/pyclass.hpp>

ZIMRA_MODULE(algorithm, m) {
    zrt::imports(m, {
        {"ObjectDetectionAPI", "zimra.computer_vision.object_detection.api:ObjectDetectionAPI"},
        {"log", "zimra.__internal.utils.log"},
        {"Video", "zimra.computer_vision.object_detection.utils:Video"},
        {"Image", "zimra.computer_vision.object_detection.utils:Image"},
        {"URLImage", "zimra.computer_vision.object_detection.utils:URLImage"},
        {"exceptions", "zimra.exceptions"},
        {"computer_vision_exceptions", "zimra.computer_vision.exceptions"},
        {"object_detection_exceptions", "zimra.computer_vision.object_detection.exceptions"},
        {"socketio", "socketio"},
        {"signal", "signal"},
        {"DeepLearningAPI", "zimra.api:DeepLearningAPI"},
        {"threading", "threading"},
        // Process-wide, set on import (a program may build its own Socket.IO
        // clients after importing this module): every client decodes up to
        // this many packets from one payload, so long-polling bursts of
        // detections are not refused.
        {"Payload", "engineio.payload:Payload", zrt::eager},
    });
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
