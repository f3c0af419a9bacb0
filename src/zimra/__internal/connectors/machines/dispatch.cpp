// What the agent does with each frame the platform sends: the namespace
// filter, START and STOP with the one-session rule, other commands for the
// running session, and the two callbacks through which a session reports
// that it started or stopped.
#include "frame_checks.hpp"
#include "machines.hpp"

namespace zimra_machines {
namespace {

constexpr const char *class_name = "MachineClient";

py::object private_method(py::handle self, const char *member) {
    return zrt::private_attr(self, class_name, member);
}

// The slot's owner: a fresh object per START, kept by the agent until the
// slot is cleared. Each session gets callbacks tied to its own ticket, so a
// late call from a session that is no longer current changes nothing.
py::object current_ticket(py::handle self) {
    return py::getattr(self, zrt::mangle(class_name, "__session_ticket").c_str(), py::none());
}

void set_ticket(py::handle self, py::handle ticket) {
    zrt::set_private_attr(self, class_name, "__session_ticket", ticket);
}

zrt::Coro own_callback_call(py::object agent, py::object ticket, bool stopped, py::object subfield,
                            py::object namespace_, py::object channel_name) {
    py::object self = agent();
    if (self.is_none() || !current_ticket(self).is(ticket)) {
        co_return py::none();
    }
    py::object callback = private_method(
        self, stopped ? "__session_stopped_callback" : "__session_started_callback");
    co_await callback(subfield, namespace_, channel_name);
    co_return py::none();
}

py::object own_callback(py::object self, py::object ticket, bool stopped) {
    // A weak reference: the session holds its callbacks, and the agent must
    // not be kept alive through them.
    py::object agent = zrt::lookup("weakref", "ref")(self);
    return py::cpp_function(
        [agent, ticket, stopped](py::object subfield, py::object namespace_,
                                 py::object channel_name) {
            return own_callback_call(agent, ticket, stopped, subfield, namespace_, channel_name);
        },
        py::name(stopped ? "session_stopped_callback" : "session_started_callback"),
        py::arg("subfield"), py::arg("namespace"), py::arg("channel_name") = "");
}

zrt::Coro refuse(py::object self, const char *text, py::object channel_name) {
    py::str message(text);
    dated_error(message);
    co_await private_method(self, "__send_error")(message, channel_name);
    co_return py::none();
}

} // namespace

zrt::Coro session_started_callback(py::object self, py::object subfield, py::object namespace_,
                                   py::object channel_name) {
    self.attr("session_starting") = false;
    self.attr("session_started") = true;
    co_return py::none();
}

zrt::Coro session_stopped_callback(py::object self, py::object subfield, py::object namespace_,
                                   py::object channel_name) {
    // An ended session has nothing to tell the platform after a
    // reconnection; the client would otherwise keep it alive for good.
    py::object ended = self.attr("session");
    if (!ended.is_none()) {
        co_await self.attr("ws").attr("remove_connected_callback")(ended.attr("connected"));
    }
    self.attr("session_starting") = false;
    self.attr("session_started") = false;
    self.attr("session") = py::none();
    self.attr("session_args") = py::dict();
    set_ticket(self, py::none());
    co_return py::none();
}

zrt::Coro start_session(py::object self, py::object subfield, py::object namespace_,
                        py::object args, py::object channel_name) {
    py::object failure;
    try {
        py::object session_args = args[py::str("args")];
        py::object key = args[py::str("key")];
        py::object project_id = args[py::str("project_id")];
        py::object session_class = self.attr("session_classes")[subfield][namespace_];
        check_start_numbers(session_args);
        check_folder_names(args, session_args);

        py::object ticket = zrt::lookup("builtins", "object")();
        set_ticket(self, ticket);
        py::object loop = self.attr("loop");
        py::object session = session_class(
            project_id, key, loop.attr("run_until_complete"), loop.attr("create_task"),
            own_callback(self, ticket, false), own_callback(self, ticket, true),
            private_method(self, "__send_status"), private_method(self, "__send_download_progress"),
            private_method(self, "__send_metrics_update"), private_method(self, "__send_response"),
            private_method(self, "__send_error"), session_args);
        self.attr("session") = session;
        py::object registering = self.attr("ws").attr("add_connected_callback")(session.attr("connected"));
        co_await registering;
        // The session's work runs as its own task: the next frame is handled
        // while the session prepares.
        loop.attr("create_task")(session.attr("start")(channel_name));
    } catch (py::error_already_set &err) {
        if (!zrt::is_ordinary(err)) {
            throw;
        }
        failure = zrt::exception_of(err);
    }
    if (failure) {
        py::str text(failure);
        dated_error(text);
        co_await private_method(self, "__send_error")(text, channel_name);
    }
    co_return py::none();
}

zrt::Coro stop_session(py::object self, py::object channel_name) {
    bool busy = zrt::truthy(self.attr("session_started")) || zrt::truthy(self.attr("session_starting"));
    py::object session = self.attr("session");
    if (busy && !session.is_none()) {
        // The session frees the slot before it lets go of its algorithm: a
        // Ctrl-C meanwhile finds this stop here and lets it finish, so that
        // the agent never leaves an algorithm's container running.
        py::object stopping = zrt::global("asyncio").attr("ensure_future")(session.attr("stop")(channel_name));
        zrt::set_private_attr(self, class_name, "__stopping", stopping);
        zrt::set_private_attr(self, class_name, "__stopping_session", session);
        try {
            co_await stopping;
        } catch (py::error_already_set &err) {
            // A Ctrl-C that landed in the stop has reached the agent's
            // listening from the stop's own task already: passed on from
            // here too, it would cut short the Ctrl-C path that lets the
            // stop's release end.
            if (zrt::is_ordinary(err) || !zrt::truthy(stopping.attr("done")()) ||
                zrt::truthy(stopping.attr("cancelled")()) || !stopping.attr("exception")().is(err.value())) {
                zrt::set_private_attr(self, class_name, "__stopping_session", py::none());
                throw;
            }
            co_return py::none();
        }
        zrt::set_private_attr(self, class_name, "__stopping_session", py::none());
        co_return py::none();
    }
    if (busy) {
        // A start that failed before its session existed: nothing to stop,
        // but the slot is freed so that the platform can start again.
        co_await private_method(self, "__session_stopped_callback")(py::none(), py::none(),
                                                                    channel_name);
    }
    co_await refuse(self, "no session is running currently.", channel_name);
    co_return py::none();
}

zrt::Coro handle_session(py::object self, py::object namespace_, py::object content,
                         py::object channel_name) {
    py::object command = content[py::str("command")];
    py::object args = content[py::str("args")];

    if (command.equal(constant("START"))) {
        py::object subfield = content[py::str("subfield")];
        bool started = zrt::truthy(self.attr("session_started"));
        bool starting = !started && zrt::truthy(self.attr("session_starting"));
        if (started || starting) {
            if (!args.equal(self.attr("session_args"))) {
                py::object conflict = self.attr("get_prefixed_command")(
                    subfield, namespace_, constant("ANOTHER_SESSION_RUNNING"));
                co_await private_method(self, "__send_conflict")(
                    subfield, namespace_, conflict, py::arg("channel_name") = channel_name);
                co_return py::none();
            }
            py::object status;
            if (started) {
                status = self.attr("get_prefixed_command")(subfield, namespace_, constant("READY"));
            } else {
                // A start that failed before its session existed has no status.
                py::object session = self.attr("session");
                status = py::none();
                if (!session.is_none()) {
                    status = session.attr("status");
                }
            }
            co_await private_method(self, "__send_status")(subfield, namespace_, status,
                                                           py::arg("channel_name") = channel_name);
            co_return py::none();
        }
        self.attr("session_starting") = true;
        co_await private_method(self, "__start_session")(subfield, namespace_, args, channel_name);
        self.attr("session_args") = args;
        co_return py::none();
    }

    if (command.equal(constant("STOP"))) {
        co_await private_method(self, "__stop_session")(channel_name);
        co_return py::none();
    }

    if (zrt::truthy(self.attr("session_started"))) {
        py::object execute = py::getattr(self.attr("session"), "execute", py::none());
        if (execute.is_none()) {
            // Training sessions take no commands; the platform hears so
            // instead of losing its connection over it.
            py::str text = py::str("the running session doesn't take the command ") +
                           py::str(command) + py::str(".");
            dated_error(text);
            co_await private_method(self, "__send_error")(text, channel_name);
            co_return py::none();
        }
        co_await execute(command, args, channel_name);
        co_return py::none();
    }

    co_await refuse(self,
                    "no session is running currently. Please start one before sending other "
                    "commands.",
                    channel_name);
    co_return py::none();
}

zrt::Coro on_message(py::object self, py::object data) {
    py::object channel_name = py::none();
    std::string fault = frame_fault(data, channel_name);
    py::object failure;
    if (fault.empty()) {
        py::dict frame = py::reinterpret_borrow<py::dict>(data);
        py::object namespace_ = frame["namespace"];
        if (!namespace_.equal(constant("INFERENCE_SESSION")) &&
            !namespace_.equal(constant("TRAINING_SESSION"))) {
            co_return py::none();
        }
        // A frame that fails on its way is answered here: raising would
        // drop the link and leave every later frame waiting for a new one.
        try {
            co_await private_method(self, "__handle_session")(namespace_, frame["content"],
                                                              channel_name);
        } catch (py::error_already_set &err) {
            if (!zrt::is_ordinary(err)) {
                throw;
            }
            failure = zrt::exception_of(err);
        }
        if (!failure) {
            co_return py::none();
        }
    }
    py::str text = failure ? py::str(failure) : py::str("ignored a malformed message: " + fault);
    dated_error(text);
    if (!channel_name.is_none()) {
        co_await private_method(self, "__send_error")(text, channel_name);
    }
    co_return py::none();
}

} // namespace zimra_machines
