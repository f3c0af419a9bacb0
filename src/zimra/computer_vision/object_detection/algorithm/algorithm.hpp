// zimra.computer_vision.object_detection.algorithm: the client of one running
// object-detection algorithm server.
#pragma once

#include <pybind11/pybind11.h>

#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/pyclass.hpp>

#include "exchange.hpp"

namespace zimra_od {
namespace py = pybind11;

inline constexpr const char *algorithm_class = "ObjectDetectionAlgorithm";
inline constexpr const char *detection_iterator_class = "DetectionIterator";
inline constexpr const char *training_iterator_class = "TrainingIterator";

inline void info(py::handle text) { zrt::global("log").attr("info")(text); }
inline void error_line(py::handle text) { zrt::global("log").attr("error")(text); }

// Paths go to the server with forward slashes; console lines keep them as given.
py::str sent_path(py::handle path);

// A new `socketio.Client` without automatic reconnection.
py::object new_client();
// Has the client hand the server's messages to their handlers one after
// another, in the order they came, on the thread that reads them.
void deliver_in_order(py::handle sio);

// Registers `fn` on `sio` under its own name, as the client's `event`
// decorator does with a Python function.
void on(py::handle sio, py::cpp_function fn);

// The error a caller sees when the server's connection ends before the
// exchange does.
[[noreturn]] void raise_connection_lost(const std::string &what);

void register_control(zrt::PyClass &algorithm);
void register_video_file(zrt::PyClass &algorithm);
void register_detection_iterator(py::module_ &m);
void register_video_stream(zrt::PyClass &algorithm);
void register_training_iterator(py::module_ &m);
void register_training(zrt::PyClass &algorithm, py::module_ &m);

} // namespace zimra_od
