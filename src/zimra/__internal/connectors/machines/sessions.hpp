// What the session classes share beyond their frame: the relays that hand
// reports to the agent, the training experiment notices posted to the
// platform, and the one release of an algorithm and its client.
#pragma once

#include "machines.hpp"

namespace zimra_machines {

// True for the two training kinds (namespace TRAINING_SESSION).
bool is_training(const SessionKind &kind);

// --- relays.cpp -------------------------------------------------------------
// The relays of `kind`: send_status, send_download_progress, send_response,
// and for training kinds send_metrics_update. define_session_frame defines
// them on every session class.
void define_relays(zrt::PyClass &cls, const SessionKind &kind);

// The same relays, callable from C++ (they run exactly as the methods do).
zrt::Coro relay_status(py::object self, SessionKind kind, py::object status,
                       py::object channel_name);
zrt::Coro relay_download_progress(py::object self, SessionKind kind, py::object content,
                                  py::object channel_name);
zrt::Coro relay_metrics_update(py::object self, SessionKind kind, py::object content,
                               py::object channel_name);
zrt::Coro relay_response(py::object self, SessionKind kind, py::object response_type,
                         py::object content, py::object channel_name);

// --- notices.cpp ------------------------------------------------------------
// The experiment notices of a training kind: the private coroutines
// __notify_started, __notify_stopped, __notify_experiment_finished, the plain
// __notify_out_of_memory(message) and the coroutine post_metrics_update(metrics).
// define_session_frame defines them on both training classes. Session code
// calls them through the object (session_member) so that tests can stand in
// for them.
void define_experiment_notices(zrt::PyClass &cls, const SessionKind &kind);

// self.__member as written inside the class of `kind`.
py::object session_member(py::handle self, const SessionKind &kind, const char *member);

// --- session_frame.cpp ------------------------------------------------------
// Unloads the algorithm and closes the client of the session, each at most
// once whoever asks (stop, or a training thread after running out of
// memory), and drops both so that an ended session keeps no model alive.
// Absent or already released ones are skipped. The algorithm's unload and
// the client's close run outside the lock; close runs even when unload fails,
// and the first failure is raised afterwards.
void release_algorithm(py::object self, const SessionKind &kind);

} // namespace zimra_machines
