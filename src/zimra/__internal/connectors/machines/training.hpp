// What the two training session classes share: their start and stop, the
// session's own flags that keep a stop and the training run's end apart,
// and the release of the algorithm and its client. The training runs
// themselves live in each class's own file.
#pragma once

#include "sessions.hpp"

#include <string>

#include <zimra_runtime/pyclass.hpp>

namespace zimra_machines {

struct TrainingKind {
    SessionKind session;
    const char *subfield_path_name; // folder of the subfield in the dataset store
    bool zip_weights;               // asked of the algorithm installer
};

// The state fields of a training session, set by its constructor.
void training_fields(py::object self, const TrainingKind &kind);

// start and stop of a training session of `kind`, replacing the frame's.
void define_training_lifecycle(zrt::PyClass &cls, const TrainingKind &kind);

// True once stop() has begun: nothing of the session starts afterwards.
bool stop_requested(py::handle self, const TrainingKind &kind);

// Claims the one report of the session's end to the agent. True for the
// first caller only (stop, or the end of the training run).
bool claim_end_report(py::handle self, const TrainingKind &kind);

// The texts by which a training failure is known as an out-of-memory one.
bool is_out_of_memory(const std::string &text);

// After an out-of-memory failure: the platform's notice, then the logger
// of `algorithm`, the algorithm and the client are released. Each step runs
// even when the one before it failed; failures are printed as error lines.
void out_of_memory_steps(py::handle self, const TrainingKind &kind, py::handle algorithm,
                         py::handle text);

// The message text of a failure; its class name when the message is empty.
py::str failure_text(py::handle error);

} // namespace zimra_machines
