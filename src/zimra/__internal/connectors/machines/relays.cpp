// The session relays: each adds the session's subfield and namespace (and,
// for status and responses, the command prefix) and hands the report to the
// agent callback received at construction. Nothing is caught, queued or
// merged; the awaited call ends when the agent has sent the message.
#include "sessions.hpp"

#include <zimra_runtime/coro.hpp>
#include <zimra_runtime/names.hpp>
#include <zimra_runtime/pyclass.hpp>

#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zimra_machines {

using namespace zrt::literals;

bool is_training(const SessionKind &kind) {
    return std::string_view(kind.namespace_) == "TRAINING_SESSION";
}

namespace {

// The methods of each session class as its definition made them, by name:
// a relay (or get_prefixed_command) looked up on a session is its class's
// own as long as nobody has set another on the session or on the class.
std::vector<std::pair<std::string_view, PyObject *>> &own_methods() {
    // Kept for the life of the process, as the classes are.
    static auto *methods = new std::vector<std::pair<std::string_view, PyObject *>>();
    return *methods;
}

// A constant's name as a string made once: `kind`'s names are read for
// every status a session sends.
py::handle name_of(const char *text) {
    // Kept for the life of the process; the texts are the kinds' literals.
    static auto *made = new std::unordered_map<const char *, PyObject *>();
    auto [at, added] = made->try_emplace(text, nullptr);
    if (added) {
        at->second = zrt::interned(text);
    }
    return at->second;
}

// The agent's sender, called: the awaitable it returns. The experiment id of
// a training session is read at every call: a session's arguments may lack
// it, and then nothing is sent.
py::object send_event(py::handle self, const SessionKind &kind, py::handle callback_field, py::handle content,
                      py::handle channel_name) {
    py::object callback = self.attr(callback_field);
    py::object subfield = constant(name_of(kind.subfield));
    py::object namespace_ = constant(name_of(kind.namespace_));
    py::object experiment_id = is_training(kind) ? py::object(self.attr("session_args"_name)[py::str("experiment_id")])
                                                 : py::none();
    if (callback_field.is("session_send_status"_name) && is_own_method(callback, "_MachineClient__send_status")) {
        // The agent's own sender: what it awaits, without its coroutines.
        return status_event_sending(PyMethod_GET_SELF(callback.ptr()), subfield, namespace_, content, experiment_id,
                                    channel_name);
    }
    if (is_training(kind)) {
        return call_with_keywords(callback, {subfield, namespace_, content, experiment_id, channel_name},
                                  keywords<"experiment_id", "channel_name">());
    }
    return call_with_keywords(callback, {subfield, namespace_, content, channel_name}, keywords<"channel_name">());
}

} // namespace

void note_own_method(zrt::PyClass &cls, const char *name) {
    own_methods().emplace_back(name, py::object(cls.type().attr(name)).release().ptr());
}

bool is_own_method(py::handle bound, std::string_view name) {
    if (!PyMethod_Check(bound.ptr())) {
        return false;
    }
    PyObject *function = PyMethod_GET_FUNCTION(bound.ptr());
    for (const auto &[own_name, own] : own_methods()) {
        if (own == function) {
            return own_name == name;
        }
    }
    return false;
}

py::str prefixed_command(py::handle self, py::handle command) {
    return py::str(self.attr("command_prefix"_name)) + py::str("_"_name) + py::str(command);
}

py::object status_sending(py::handle self, const SessionKind &kind, py::handle status, py::handle channel_name) {
    // Stored before anything can fail: the agent answers a repeated START
    // with the latest status even when sending it went wrong.
    self.attr("status"_name) = status;
    py::object prefix = self.attr("get_prefixed_command"_name);
    py::object prefixed = is_own_method(prefix, "get_prefixed_command") ? prefixed_command(self, status)
                                                                        : prefix(status);
    return send_event(self, kind, "session_send_status"_name, prefixed, channel_name);
}

py::object response_sending(py::handle self, const SessionKind &kind, py::handle response_type,
                            py::handle content, py::handle channel_name) {
    py::object callback = self.attr("session_send_response"_name);
    py::object prefix = self.attr("get_prefixed_command"_name);
    py::object prefixed = is_own_method(prefix, "get_prefixed_command") ? prefixed_command(self, response_type)
                                                                        : prefix(response_type);
    py::object subfield = constant(name_of(kind.subfield));
    py::object namespace_ = constant(name_of(kind.namespace_));
    if (is_own_method(callback, "_MachineClient__send_response")) {
        return response_event_sending(PyMethod_GET_SELF(callback.ptr()), subfield, namespace_, prefixed, content,
                                      channel_name);
    }
    return callback(subfield, namespace_, prefixed, content, channel_name);
}

zrt::Coro relay_status(py::object self, SessionKind kind, py::object status,
                       py::object channel_name) {
    co_await status_sending(self, kind, status, channel_name);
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
    co_await response_sending(self, kind, response_type, content, channel_name);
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
    for (const char *name : {"send_status", "send_response", "get_prefixed_command"}) {
        note_own_method(cls, name);
    }
}

} // namespace zimra_machines
