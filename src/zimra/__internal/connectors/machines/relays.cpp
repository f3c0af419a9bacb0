// The session relays: each adds the session's subfield and namespace (and,
// for status and responses, the command prefix) and hands the report to the
// agent callback received at construction. Nothing is caught, queued or
// merged; the awaited call ends when the agent has sent the message.
#include "sessions.hpp"

#include <zimra_runtime/coro.hpp>
#include <zimra_runtime/names.hpp>
#include <zimra_runtime/pyclass.hpp>

namespace zimra_machines {

using namespace zrt::literals;

bool is_training(const SessionKind &kind) {
    return std::string_view(kind.namespace_) == "TRAINING_SESSION";
}

namespace {

// The agent's sender, called: the awaitable it returns. The experiment id of
// a training session is read at every call: a session's arguments may lack
// it, and then nothing is sent.
py::object send_event(py::handle self, const SessionKind &kind, py::handle callback_field, py::handle content,
                      py::handle channel_name) {
    py::object callback = self.attr(callback_field);
    py::object subfield = constant(kind.subfield);
    py::object namespace_ = constant(kind.namespace_);
    if (is_training(kind)) {
        py::object experiment_id = self.attr("session_args"_name)[py::str("experiment_id")];
        return call_with_keywords(callback, {subfield, namespace_, content, experiment_id, channel_name},
                                  keywords<"experiment_id", "channel_name">());
    }
    return call_with_keywords(callback, {subfield, namespace_, content, channel_name}, keywords<"channel_name">());
}

} // namespace

zrt::Coro relay_status(py::object self, SessionKind kind, py::object status,
                       py::object channel_name) {
    // Stored before anything can fail: the agent answers a repeated START
    // with the latest status even when sending it went wrong.
    self.attr("status"_name) = status;
    py::object prefixed = self.attr("get_prefixed_command"_name)(status);
    co_await send_event(self, kind, "session_send_status"_name, prefixed, channel_name);
    co_return py::none();
}

zrt::Coro relay_download_progress(py::object self, SessionKind kind, py::object content,
                                  py::object channel_name) {
    co_await send_event(self, kind, "session_send_download_progress"_name, content, channel_name);
    co_return py::none();
}

zrt::Coro relay_metrics_update(py::object self, SessionKind kind, py::object content,
                               py::object channel_name) {
    co_await send_event(self, kind, "session_send_metrics_update"_name, content, channel_name);
    co_return py::none();
}

zrt::Coro relay_response(py::object self, SessionKind kind, py::object response_type,
                         py::object content, py::object channel_name) {
    py::object callback = self.attr("session_send_response"_name);
    py::object prefixed = self.attr("get_prefixed_command"_name)(response_type);
    py::object sending = callback(constant(kind.subfield), constant(kind.namespace_), prefixed,
                                  content, channel_name);
    co_await sending;
    co_return py::none();
}

void define_relays(zrt::PyClass &cls, const SessionKind &kind) {
    SessionKind own = kind;
    cls.def(
        "send_status",
        [own](py::object self, py::object status, py::object channel_name) {
            return relay_status(self, own, status, channel_name);
        },
        py::arg("status"), py::arg("channel_name") = "");
    cls.def(
        "send_download_progress",
        [own](py::object self, py::object content, py::object channel_name) {
            return relay_download_progress(self, own, content, channel_name);
        },
        py::arg("content"), py::arg("channel_name") = "");
    if (is_training(kind)) {
        cls.def(
            "send_metrics_update",
            [own](py::object self, py::object content, py::object channel_name) {
                return relay_metrics_update(self, own, content, channel_name);
            },
            py::arg("content"), py::arg("channel_name") = "");
    }
    cls.def(
        "send_response",
        [own](py::object self, py::object response_type, py::object content,
              py::object channel_name) {
            return relay_response(self, own, response_type, content, channel_name);
        },
        py::arg("response_type"), py::arg("content"), py::arg("channel_name") = "");
}

} // namespace zimra_machines
