// MachineClient: one registered machine kept connected to the platform over
// the WebSocket, running the sessions the platform asks for one at a time.
// This file holds its construction, connect, listen and the Ctrl-C path,
// and the class's method table.
#include "machines.hpp"

#include <zimra_runtime/errors.hpp>
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/pyclass.hpp>
#include <zimra_runtime/python.hpp>

namespace zimra_machines {
namespace {

// Builds the agent's state, drives its event loop from blocking calls and binds the Python method
// names to the C++ functions. The constructor picks one loop and one websocket client; connect and
// listen both run on that pair, and frames reach the agent through the message callback given to
// the socket. When Ctrl-C breaks listen, the same loop is run again to end the current session,
// then a stop already under way, then the releases left over. The session slot and its two flags
// tell that path what to do.
constexpr const char *class_name = "MachineClient";

// The table is keyed by subfield, then by namespace: classes[OCR][TRAINING_SESSION] gives
// OCRTrainingSession. OCR has no INFERENCE_SESSION key, so a lookup of that pair finds nothing.
py::dict build_session_classes() {
    py::dict object_detection;
    object_detection[constant("INFERENCE_SESSION")] = zrt::global("ObjectDetectionInferenceSession");
    object_detection[constant("TRAINING_SESSION")] = zrt::global("ObjectDetectionTrainingSession");
    py::dict ocr;
    ocr[constant("TRAINING_SESSION")] = zrt::global("OCRTrainingSession");
    py::dict classes;
    classes[constant("OBJECT_DETECTION")] = object_detection;
    classes[constant("OCR")] = ocr;
    return classes;
}

} // namespace

void client_init(py::object self, py::object machine_uuid) {
    // Kept on the object because connect, listen and the Ctrl-C steps must all drive the same
    // loop: the socket is opened and read on it.
    self.attr("loop") = zrt::global("asyncio").attr("get_event_loop")();
    // The escaped id stays a single path segment: "a/b" becomes /machines/a%2Fb/.
    py::str uri = py::str(zrt::global("config").attr("WS_API_BASE_URL")) + py::str("/machines/") +
                  path_parameter(machine_uuid) + py::str("/");
    // The callback is looked up once, here, already bound to this object; setting another
    // __on_message on the agent later does not change what the socket was given.
    self.attr("ws") = zrt::global("AsyncWebsocketClient")(
        py::arg("uri") = uri, py::arg("on_message") = zrt::private_attr(self, class_name, "__on_message"),
        py::arg("with_auth") = true);
    // The idle state: no session and both flags false, which makes a Ctrl-C in listen skip the
    // session stop.
    self.attr("session") = py::none();
    self.attr("session_starting") = false;
    self.attr("session_started") = false;
    self.attr("session_classes") = build_session_classes();
    self.attr("session_args") = py::dict();
}

// Blocks the caller until the connection attempt ends; a failure is raised from here.
void client_connect(py::object self) {
    self.attr("loop").attr("run_until_complete")(self.attr("ws").attr("connect")());
}

// Blocks while frames are received. A normal end returns at once and any error but
// KeyboardInterrupt is rethrown, so the cleanup below belongs to Ctrl-C alone.
void client_listen(py::object self) {
    py::object loop = self.attr("loop");
    try {
        loop.attr("run_until_complete")(self.attr("ws").attr("recieve")());
        return;
    } catch (py::error_already_set &err) {
        if (!zrt::error_is(err, PyExc_KeyboardInterrupt)) {
            throw;
        }
    }
    // Held in a local because the slot may be empty once the stop has run, while finish_releases
    // still needs the session.
    py::object session = self.attr("session");
    if (!session.is_none() &&
        (zrt::truthy(self.attr("session_started")) || zrt::truthy(self.attr("session_starting")))) {
        // The session's stop awaits the stopped callback, which frees the slot.
        loop.attr("run_until_complete")(session.attr("stop")());
        finish_releases(session);
    }
    // The constructor does not set this attribute, so a missing one counts as None: no stop to
    // wait for. It is read after the stop above, and so shows the state that stop left.
    py::object stopping = py::getattr(self, zrt::mangle(class_name, "__stopping").c_str(), py::none());
    // A finished one is not run again: run_until_complete on a done future would raise its old
    // error here and skip the releases below.
    if (!stopping.is_none() && !zrt::truthy(stopping.attr("done")())) {
        loop.attr("run_until_complete")(stopping);
    }
    // A stop the Ctrl-C landed in ended before its release did, or before
    // its release began: the algorithm goes now, and its container is
    // stopped before the agent leaves.
    py::object stopped = py::getattr(self, zrt::mangle(class_name, "__stopping_session").c_str(), py::none());
    if (!stopped.is_none()) {
        finish_releases(stopped);
    }
    // Logged last, so the line appears only when every step above has ended without an error.
    dated(py::str("disconnected"));
}

void register_machine_client(py::module_ &m) {
    // One empty string serves as the default channel_name throughout the table; __stop_session and
    // __handle_session have no default and must be given a channel.
    py::str empty("");
    zrt::PyClass cls(m, class_name);
    // The py::arg names go with the C++ parameters by position, so a change of order in a function
    // has to be made here too.
    cls.def("__init__", &client_init, py::arg("machine_uuid"))
        .def("connect", &client_connect)
        .def("listen", &client_listen)
        .def_private("__send_status", &send_status, py::arg("subfield"), py::arg("namespace"),
                     py::arg("content"), py::arg("experiment_id") = py::none(),
                     py::arg("channel_name") = empty)
        .def_private("__send_conflict", &send_conflict, py::arg("subfield"), py::arg("namespace"),
                     py::arg("content"), py::arg("channel_name") = empty)
        .def_private("__send_download_progress", &send_download_progress, py::arg("subfield"),
                     py::arg("namespace"), py::arg("content"),
                     py::arg("experiment_id") = py::none(), py::arg("channel_name") = empty)
        .def_private("__send_metrics_update", &send_metrics_update, py::arg("subfield"),
                     py::arg("namespace"), py::arg("content"),
                     py::arg("experiment_id") = py::none(), py::arg("channel_name") = empty)
        .def_private("__send_response", &send_response, py::arg("subfield"), py::arg("namespace"),
                     py::arg("response_type"), py::arg("content"),
                     py::arg("channel_name") = empty)
        .def_private("__send_success", &send_success, py::arg("message"),
                     py::arg("channel_name") = empty)
        .def_private("__send_warning", &send_warning, py::arg("message"),
                     py::arg("channel_name") = empty)
        .def_private("__send_error", &send_error, py::arg("message"),
                     py::arg("channel_name") = empty)
        .def_private("__session_started_callback", &session_started_callback, py::arg("subfield"),
                     py::arg("namespace"), py::arg("channel_name") = empty)
        .def_private("__session_stopped_callback", &session_stopped_callback, py::arg("subfield"),
                     py::arg("namespace"), py::arg("channel_name") = empty)
        .def_private("__start_session", &start_session, py::arg("subfield"), py::arg("namespace"),
                     py::arg("args"), py::arg("channel_name") = empty)
        .def_private("__stop_session", &stop_session, py::arg("channel_name"))
        .def("get_prefixed_command", &get_prefixed_command, py::arg("subfield"),
             py::arg("namespace"), py::arg("command"))
        .def_private("__handle_session", &handle_session, py::arg("namespace"), py::arg("content"),
                     py::arg("channel_name"))
        .def_private("__on_message", &on_message, py::arg("data"));
    // The senders a session is given: it awaits what they would, without
    // their coroutines, while it holds the agent's own (relays.cpp).
    note_own_method(cls, "_MachineClient__send_status");
    // These names are written out in mangled form, unlike those in the table, so renaming the
    // class or either method means changing them as well.
    note_own_method(cls, "_MachineClient__send_response");
}

} // namespace zimra_machines
