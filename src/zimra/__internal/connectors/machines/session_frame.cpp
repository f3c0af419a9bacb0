// What the three session classes share: the twelve constructor arguments
// the agent passes, the prefixed command names, connected, the relays and
// (training) the experiment notices, and the release of the algorithm. Each
// class defines its own start and stop in its own file.
#include "sessions.hpp"

#include <zimra_runtime/coro.hpp>
#include <zimra_runtime/errors.hpp>
#include <zimra_runtime/job.hpp>
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/names.hpp>
#include <zimra_runtime/pyclass.hpp>
#include <zimra_runtime/python.hpp>
#include <zimra_runtime/worker.hpp>

namespace zimra_machines {
namespace {

zrt::Coro connected(py::object self) { co_return py::none(); }

} // namespace

namespace {

// The lock that guards a session's algorithm and client is a condition: the
// releases under way are counted under it, so that the agent's Ctrl-C can
// wait for them to end before the process does.
struct Held {
    py::object condition;
    explicit Held(py::object held) : condition(std::move(held)) { condition.attr("acquire")(); }
    ~Held() { condition.attr("release")(); }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
};

constexpr const char *releases_field = "__releases";

void count_release(py::handle self, const SessionKind &kind, int change) {
    long count = session_member(self, kind, releases_field).cast<long>() + change;
    zrt::set_private_attr(self, kind.class_name, releases_field, py::int_(count));
}

void release_ended(py::handle self, const SessionKind &kind) {
    Held held(session_member(self, kind, "__release_lock"));
    count_release(self, kind, -1);
    held.condition.attr("notify_all")();
}

// Runs `steps` as a counted release that has begun already: whatever way it
// ends, the count goes down again.
template <typename Steps> void as_counted_release(py::handle self, const SessionKind &kind, Steps &&steps) {
    try {
        steps();
    } catch (...) {
        release_ended(self, kind);
        throw;
    }
    release_ended(self, kind);
}

// The session classes by their kinds, for the agent's Ctrl-C path, which
// holds a session and not its kind.
std::vector<std::pair<py::object, SessionKind>> &session_kinds() {
    // Kept for the life of the process, as the classes are.
    static auto *kinds = new std::vector<std::pair<py::object, SessionKind>>();
    return *kinds;
}

} // namespace

void release_algorithm(py::object self, const SessionKind &kind) {
    py::object algorithm, client;
    {
        // Taken and dropped under the lock, released outside it: whoever
        // comes second finds nothing left, and nobody waits on a slow unload.
        Held held(session_member(self, kind, "__release_lock"));
        algorithm = py::getattr(self, "algorithm", py::none());
        client = py::getattr(self, "client", py::none());
        self.attr("algorithm") = py::none();
        self.attr("client") = py::none();
        if (algorithm.is_none() && client.is_none()) {
            return;
        }
        count_release(self, kind, 1);
    }
    as_counted_release(self, kind, [&] {
        py::object failure;
        if (!algorithm.is_none()) {
            try {
                algorithm.attr("unload")();
            } catch (py::error_already_set &err) {
                if (!zrt::is_ordinary(err)) {
                    throw;
                }
                failure = zrt::exception_of(err);
            }
        }
        if (!client.is_none()) {
            client.attr("close")();
        }
        if (failure) {
            zrt::raise(failure);
        }
    });
}

zrt::Coro release_algorithm_off_loop(py::object self, SessionKind kind) {
    py::cpp_function release([self, kind]() { release_algorithm(self, kind); }, py::name("release"));
    py::object releasing = zrt::in_worker_thread(release);
    co_await releasing;
    co_return py::none();
}

zrt::Coro release_late(py::object self, SessionKind kind, py::object algorithm, py::object client) {
    {
        // Counted before its thread starts: a Ctrl-C from now on waits for it.
        Held held(session_member(self, kind, "__release_lock"));
        count_release(self, kind, 1);
    }
    py::cpp_function release(
        [self, kind, algorithm, client]() {
            as_counted_release(self, kind, [&] {
                for (const py::object &step : {algorithm.is_none() ? py::object() : algorithm.attr("unload"),
                                               client.is_none() ? py::object() : client.attr("close")}) {
                    if (!step) {
                        continue;
                    }
                    try {
                        step();
                    } catch (py::error_already_set &err) {
                        if (!zrt::is_ordinary(err)) {
                            throw;
                        }
                        zrt::global("log").attr("error")(py::str(zrt::exception_of(err)));
                    }
                }
            });
        },
        py::name("release_late"));
    py::object releasing;
    try {
        releasing = zrt::in_worker_thread(release);
    } catch (...) {
        release_ended(self, kind);
        throw;
    }
    co_await releasing;
    co_return py::none();
}

void finish_releases(py::object session) {
    const SessionKind *kind = nullptr;
    for (const auto &[cls, known] : session_kinds()) {
        if (py::isinstance(session, cls)) {
            kind = &known;
            break;
        }
    }
    if (kind == nullptr) {
        return;
    }
    try {
        release_algorithm(session, *kind);
    } catch (py::error_already_set &err) {
        if (!zrt::is_ordinary(err)) {
            throw;
        }
        dated_error(py::str(zrt::exception_of(err)));
    }
    Held held(session_member(session, *kind, "__release_lock"));
    while (session_member(session, *kind, releases_field).cast<long>() > 0) {
        // Waits with the GIL released; a second Ctrl-C ends the wait.
        held.condition.attr("wait")();
    }
}

py::dict remote_callbacks(py::handle self, py::handle channel_name) {
    py::dict remote;
    remote["send_status"] = self.attr("send_status");
    remote["send_download_progress"] = self.attr("send_download_progress");
    remote["send_error"] = self.attr("send_error");
    remote["channel_name"] = channel_name;
    return remote;
}

py::object platform_request(py::str url, py::object data) {
    py::object partial = zrt::lookup("functools", "partial");
    return data ? partial(zrt::global("HttpRequest"), url, py::arg("data") = data, py::arg("with_auth") = true,
                          py::arg("retry") = true)
                : partial(zrt::global("HttpRequest"), url, py::arg("with_auth") = true, py::arg("retry") = true);
}

zrt::Coro post_in_order(py::object self, SessionKind kind, py::object make_request) {
    py::object turn = session_member(self, kind, "__posting");
    co_await turn.attr("acquire")();
    try {
        // Made in turn too: a first request slow to read the account must
        // not be overtaken by a later one.
        py::object making = zrt::in_worker_thread(make_request);
        py::object request = co_await making;
        py::object posting = on_worker_thread(request.attr("post"));
        co_await posting;
    } catch (...) {
        turn.attr("release")();
        throw;
    }
    turn.attr("release")();
    co_return py::none();
}

py::object stop_signal(py::handle self, const SessionKind &kind) {
    py::object signal = session_member(self, kind, "__stopping");
    if (signal.is_none()) {
        signal = zrt::global("asyncio").attr("get_running_loop")().attr("create_future")();
        zrt::set_private_attr(self, kind.class_name, "__stopping", signal);
        if (zrt::truthy(session_member(self, kind, "__stop_signalled"))) {
            signal.attr("set_result")(py::none());
        }
    }
    return signal;
}

void signal_stop(py::handle self, const SessionKind &kind) {
    zrt::set_private_attr(self, kind.class_name, "__stop_signalled", py::bool_(true));
    py::object signal = session_member(self, kind, "__stopping");
    if (!signal.is_none() && !zrt::truthy(signal.attr("done")())) {
        signal.attr("set_result")(py::none());
    }
}

zrt::Coro worker_or_stop(py::object worker, py::object stopping) {
    py::object ended = co_await zrt::job_ended_or(worker, stopping);
    co_return zrt::truthy(ended) && !zrt::truthy(stopping.attr("done")());
}

void define_session_frame(zrt::PyClass &cls, const SessionKind &kind,
                          void (*own_fields)(py::object self)) {
    SessionKind own = kind;
    session_kinds().emplace_back(cls.type(), kind);
    cls.def(
           "__init__",
           [own, own_fields](py::object self, py::object project_id, py::object key,
                        py::object run_until_complete, py::object create_task,
                        py::object session_started_callback, py::object session_stopped_callback,
                        py::object session_send_status, py::object send_download_progress,
                        py::object send_metrics_update, py::object send_response,
                        py::object send_error, py::object session_args) {
               self.attr("project_id") = project_id;
               self.attr("key") = key;
               self.attr("run_until_complete") = run_until_complete;
               self.attr("create_task") = create_task;
               self.attr("session_started_callback") = session_started_callback;
               self.attr("session_stopped_callback") = session_stopped_callback;
               self.attr("session_send_status") = session_send_status;
               self.attr("session_send_download_progress") = send_download_progress;
               self.attr("session_send_metrics_update") = send_metrics_update;
               self.attr("session_send_response") = send_response;
               self.attr("send_error") = send_error;
               self.attr("session_args") = session_args;
               zrt::set_private_attr(self, own.class_name, "__release_lock",
                                     zrt::global("threading").attr("Condition")());
               zrt::set_private_attr(self, own.class_name, releases_field, py::int_(0));
               zrt::set_private_attr(self, own.class_name, "__posting",
                                     zrt::global("asyncio").attr("Lock")());
               // The stop signal's future is made on the running loop when
               // first waited for.
               zrt::set_private_attr(self, own.class_name, "__stopping", py::none());
               zrt::set_private_attr(self, own.class_name, "__stop_signalled", py::bool_(false));
               own_fields(self);
           },
           py::arg("project_id"), py::arg("key"), py::arg("run_until_complete"),
           py::arg("create_task"), py::arg("session_started_callback"),
           py::arg("session_stopped_callback"), py::arg("session_send_status"),
           py::arg("send_download_progress"), py::arg("send_metrics_update"),
           py::arg("send_response"), py::arg("send_error"), py::arg("session_args"))
        .def(
            "get_prefixed_command", [](py::object self, py::object command) { return prefixed_command(self, command); },
            py::arg("command"))
        .def("connected", &connected);
    define_relays(cls, kind);
    if (is_training(kind)) {
        define_experiment_notices(cls, kind);
    }
}

} // namespace zimra_machines
