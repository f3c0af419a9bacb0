// What the session classes share beyond their frame: the relays that hand
// reports to the agent, the training experiment notices posted to the
// platform, and the one release of an algorithm and its client.
#pragma once

#include "machines.hpp"

#include <zimra_runtime/coro.hpp>
#include <zimra_runtime/pyclass.hpp>

namespace zimra_machines {

// True for the two training kinds (namespace TRAINING_SESSION).
bool is_training(const SessionKind &kind);

// --- relays.cpp -------------------------------------------------------------
// The relays of `kind`: send_status, send_download_progress, send_response,
// and for training kinds send_metrics_update. define_session_frame defines
// them on every session class, after get_prefixed_command.
void define_relays(zrt::PyClass &cls, const SessionKind &kind);

// self.command_prefix, "_" and `command`: what get_prefixed_command answers.
py::str prefixed_command(py::handle self, py::handle command);


// What send_status and send_response await, called without a coroutine of
// their own: the agent's sender, called (its awaitable), the status stored
// first. For a session's own paths that send a status for each of many
// commands; get_prefixed_command is called as a method only when it is not
// the class's own.
py::object status_sending(py::handle self, const SessionKind &kind, py::handle status, py::handle channel_name);
py::object response_sending(py::handle self, const SessionKind &kind, py::handle response_type,
                            py::handle content, py::handle channel_name);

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

// The same on a worker thread, awaited: an unload asks the algorithm's
// server, a close stops its container, and neither may hold the loop.
zrt::Coro release_algorithm_off_loop(py::object self, SessionKind kind);

// What a call that was under way when the session stopped brought in after
// the stop's own release (an algorithm object, a container the client
// started meanwhile): unloaded and closed on a worker thread, failures
// printed as error lines. None is skipped.
zrt::Coro release_late(py::object self, SessionKind kind, py::object algorithm, py::object client);

// The session's relays and the START's channel, in the form the algorithm
// installer, the dataset pull and the translation take them.
py::dict remote_callbacks(py::handle self, py::handle channel_name);

// An authenticated, retried request to the platform, not yet made:
// `make_request()` makes it. Making it reads the stored account (the first
// read opens the account store and imports its database layer, a quarter of
// a second), so it is made where it is posted, off the loop.
py::object platform_request(py::str url, py::object data = py::object());

// Makes the request and its post on a worker thread, after every post the
// session asked for before it has been answered: the platform keeps the
// last status it got, and a STOPPING must not overtake a STARTING still on
// its way. A missing account is refused (raised) before anything is sent.
zrt::Coro post_in_order(py::object self, SessionKind kind, py::object make_request);

// The session's stop signal: a future of the running loop, done once stop()
// has called signal_stop. Waiting on a future (not an Event) leaves no
// cancelled wait behind, whose error would hold the session in a cycle.
py::object stop_signal(py::handle self, const SessionKind &kind);
void signal_stop(py::handle self, const SessionKind &kind);

// Waits until the worker's task has ended or the stop signal is set,
// whichever comes first: True when the worker ended and no stop came. A
// stop is acted on as soon as it comes; the worker is left running.
zrt::Coro worker_or_stop(py::object worker, py::object stopping);

} // namespace zimra_machines
