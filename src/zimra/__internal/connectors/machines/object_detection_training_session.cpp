// ObjectDetectionTrainingSession: trains an object-detection algorithm on a
// platform dataset and reports its progress and metrics to the platform.
#include "machines.hpp"

namespace zimra_machines {
namespace {

const SessionKind kTraining{"ObjectDetectionTrainingSession", "OBJECT_DETECTION",
                            "TRAINING_SESSION"};

void own_fields(py::object self) {
    self.attr("tasks") = py::list();
    self.attr("metrics") = py::list();
    self.attr("installing") = false;
    self.attr("running") = false;
    self.attr("training") = false;
    self.attr("training_error") = false;
    self.attr("status") = py::none();
    self.attr("command_prefix") = py::str("TRAINING_SESSION_EXPERIMENT_API");
}

} // namespace

void register_object_detection_training_session(py::module_ &m) {
    zrt::PyClass cls(m, kTraining.class_name);
    define_session_frame(cls, kTraining, &own_fields);
}

} // namespace zimra_machines
