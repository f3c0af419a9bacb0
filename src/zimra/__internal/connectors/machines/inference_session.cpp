// ObjectDetectionInferenceSession: loads an object-detection algorithm on
// this machine and serves the platform's image commands with it.
#include "machines.hpp"

namespace zimra_machines {
namespace {

const SessionKind kInference{"ObjectDetectionInferenceSession", "OBJECT_DETECTION",
                             "INFERENCE_SESSION"};

void own_fields(py::object self) {
    self.attr("tasks") = py::list();
    self.attr("images") = py::dict();
    self.attr("installing") = false;
    self.attr("running") = false;
    self.attr("status") = py::none();
    self.attr("command_prefix") = py::str(constant("OBJECT_DETECTION")) + py::str("_") +
                                  py::str(constant("INFERENCE_SESSION"));
}

} // namespace

void register_inference_session(py::module_ &m) {
    zrt::PyClass cls(m, kInference.class_name);
    define_session_frame(cls, kInference, &own_fields);
}

} // namespace zimra_machines
