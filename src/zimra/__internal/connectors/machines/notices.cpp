// The training experiment notices: one authenticated POST each under the
// experiment's URL, retried until the platform answers, the answer itself
// ignored. The request waits on a worker thread, so the agent goes on with
// its frames meanwhile, and after the session's earlier requests, so the
// platform hears them in the order they were made; an awaited notice has
// reached the platform when the awaiting code goes on.
#include "sessions.hpp"

#include <zimra_runtime/coro.hpp>
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/pyclass.hpp>
#include <zimra_runtime/python.hpp>

namespace zimra_machines {

py::object session_member(py::handle self, const SessionKind &kind, const char *member) {
    return zrt::private_attr(self, kind.class_name, member);
}

namespace {

py::str experiment_url(py::handle self, py::handle experiment_id, const char *ending) {
    return py::str(zrt::global("config").attr("API_BASE_URL")) + py::str("/projects/") +
           path_parameter(self.attr("project_id")) + py::str("/training/sessions/") +
           path_parameter(self.attr("key")) + py::str("/experiments/") +
           path_parameter(experiment_id) + py::str(ending);
}

py::object experiment_id_of(py::handle self) {
    return self.attr("session_args")[py::str("experiment_id")];
}

// The body of the out-of-memory report and the metrics update.
py::dict experiment_update(py::handle self, const SessionKind &kind, const char *type,
                           py::object content, py::object experiment_id) {
    py::dict data;
    data["type"] = self.attr("get_prefixed_command")(constant(type));
    data["content"] = content;
    data["experiment_id"] = experiment_id;
    py::dict inner;
    inner["subfield"] = constant(kind.subfield);
    inner["namespace"] = constant(kind.namespace_);
    inner["data"] = data;
    py::dict body;
    body["content"] = inner;
    return body;
}

zrt::Coro notify(py::object self, SessionKind kind, const char *ending, bool finished) {
    py::object experiment_id = experiment_id_of(self);
    co_await post_in_order(self, kind, platform_request(experiment_url(self, experiment_id, ending)));
    if (finished && zrt::truthy(zrt::global("system").attr("is_inside_gcloud_vm")())) {
        dated(py::str("notified that experiment finished successfully"));
    }
    co_return py::none();
}

void notify_out_of_memory(py::object self, SessionKind kind, py::object message) {
    py::object experiment_id = experiment_id_of(self);
    py::dict body = experiment_update(self, kind, "OUT_OF_MEMORY", message, experiment_id);
    // Called off the loop, where the training ran: made and posted there.
    platform_request(experiment_url(self, experiment_id, "/memory/out/"), body)().attr("post")();
}

zrt::Coro post_metrics_update(py::object self, SessionKind kind, py::object metrics) {
    py::object experiment_id = experiment_id_of(self);
    py::dict body = experiment_update(self, kind, "METRICS_UPDATE", metrics, experiment_id);
    co_await post_in_order(self, kind,
                          platform_request(experiment_url(self, experiment_id, "/metrics/update/"), body));
    co_return py::none();
}

} // namespace

void define_experiment_notices(zrt::PyClass &cls, const SessionKind &kind) {
    SessionKind own = kind;
    cls.def_private("__notify_started",
                    [own](py::object self) { return notify(self, own, "/started/", false); });
    cls.def_private("__notify_stopped",
                    [own](py::object self) { return notify(self, own, "/stopped/", false); });
    cls.def_private("__notify_experiment_finished",
                    [own](py::object self) { return notify(self, own, "/finished/", true); });
    cls.def_private(
        "__notify_out_of_memory",
        [own](py::object self, py::object message) { notify_out_of_memory(self, own, message); },
        py::arg("message"));
    cls.def(
        "post_metrics_update",
        [own](py::object self, py::object metrics) { return post_metrics_update(self, own, metrics); },
        py::arg("metrics"));
}

} // namespace zimra_machines
