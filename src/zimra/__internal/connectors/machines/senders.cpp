// Every message the machine sends to the platform: session events (status,
// download progress, metrics, responses, conflicts) and notifications. Each
// sender builds one dictionary, keys in the order the platform reads them,
// and hands it to the WebSocket client, which encodes it before any byte is
// sent and retries the send until a connection takes it.
#include "machines.hpp"

#include <zimra_runtime/coro.hpp>

namespace zimra_machines {

namespace {

// Every event type carries this prefix, whatever the session kind.
constexpr const char *event_prefix = "TRAINING_SESSION_EXPERIMENT_API_";

// ws.send_json(message), called: its awaitable.
py::object send_json(py::handle self, py::dict message) {
    return self.attr("ws").attr("send_json")(message);
}

// A status, download progress, metrics or conflict event: "content", then the
// experiment id unless there is none. Sent now: the awaitable of its send.
py::object content_event_sending(py::handle self, const char *kind, py::handle subfield, py::handle namespace_,
                                 py::handle content, py::handle experiment_id, py::handle channel_name) {
    py::dict message;
    message["subfield"] = subfield;
    message["namespace"] = namespace_;
    py::dict data;
    data["type"] = self.attr("get_prefixed_command")(subfield, namespace_, constant(kind));
    data["content"] = content;
    if (!experiment_id.is_none()) {
        data["experiment_id"] = experiment_id;
    }
    message["data"] = data;
    message["channel_name"] = channel_name;
    return send_json(self, message);
}

zrt::Coro send_content_event(py::object self, const char *kind, py::object subfield,
                             py::object namespace_, py::object content, py::object experiment_id,
                             py::object channel_name) {
    co_await content_event_sending(self, kind, subfield, namespace_, content, experiment_id, channel_name);
    co_return py::none();
}

zrt::Coro send_notification(py::object self, const char *kind, py::object message_text,
                            py::object channel_name) {
    py::dict message;
    message["namespace"] = constant("NOTIFICATION");
    py::dict data;
    data["type"] = constant(kind);
    data["message"] = message_text;
    message["data"] = data;
    message["channel_name"] = channel_name;
    co_await send_json(self, message);
    co_return py::none();
}

} // namespace

py::object status_event_sending(py::handle self, py::handle subfield, py::handle namespace_, py::handle content,
                                py::handle experiment_id, py::handle channel_name) {
    return content_event_sending(self, "STATUS", subfield, namespace_, content, experiment_id, channel_name);
}

zrt::Coro send_status(py::object self, py::object subfield, py::object namespace_,
                      py::object content, py::object experiment_id, py::object channel_name) {
    return send_content_event(self, "STATUS", subfield, namespace_, content, experiment_id,
                              channel_name);
}

zrt::Coro send_download_progress(py::object self, py::object subfield, py::object namespace_,
                                 py::object content, py::object experiment_id,
                                 py::object channel_name) {
    return send_content_event(self, "DOWNLOAD_PROGRESS", subfield, namespace_, content,
                              experiment_id, channel_name);
}

zrt::Coro send_metrics_update(py::object self, py::object subfield, py::object namespace_,
                              py::object content, py::object experiment_id,
                              py::object channel_name) {
    return send_content_event(self, "METRICS_UPDATE", subfield, namespace_, content,
                              experiment_id, channel_name);
}

// "type" and "content" only: a conflict never carries an experiment id.
zrt::Coro send_conflict(py::object self, py::object subfield, py::object namespace_,
                        py::object content, py::object channel_name) {
    return send_content_event(self, "CONFLICT", subfield, namespace_, content, py::none(),
                              channel_name);
}

py::object response_event_sending(py::handle self, py::handle subfield, py::handle namespace_, py::handle response_type,
                            py::handle content, py::handle channel_name) {
    py::dict message;
    message["subfield"] = subfield;
    message["namespace"] = namespace_;
    py::dict data;
    data["type"] = self.attr("get_prefixed_command")(subfield, namespace_, constant("RESPONSE"));
    py::dict response;
    response["type"] = response_type;
    response["content"] = content;
    data["response"] = response;
    message["data"] = data;
    message["channel_name"] = channel_name;
    return send_json(self, message);
}

zrt::Coro send_response(py::object self, py::object subfield, py::object namespace_,
                        py::object response_type, py::object content, py::object channel_name) {
    co_await response_event_sending(self, subfield, namespace_, response_type, content, channel_name);
    co_return py::none();
}

zrt::Coro send_success(py::object self, py::object message, py::object channel_name) {
    return send_notification(self, "SUCCESS", message, channel_name);
}

zrt::Coro send_warning(py::object self, py::object message, py::object channel_name) {
    return send_notification(self, "WARNING", message, channel_name);
}

zrt::Coro send_error(py::object self, py::object message, py::object channel_name) {
    return send_notification(self, "ERROR", message, channel_name);
}

// The subfield and namespace are accepted and left out: the platform reads
// one prefix for every session kind.
py::str get_prefixed_command(py::object self, py::object subfield, py::object namespace_,
                             py::object command) {
    return py::str(event_prefix) + py::str(command);
}

} // namespace zimra_machines
