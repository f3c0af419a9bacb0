// What the agent does with each frame the platform sends: the namespace
// filter, START and STOP with the one-session rule, other commands for the
// running session, and the two callbacks through which a session reports
// that it started or stopped.
#include "frame_checks.hpp"
#include "machines.hpp"

#include <zimra_runtime/coro.hpp>
#include <zimra_runtime/errors.hpp>
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/pyclass.hpp>
#include <zimra_runtime/python.hpp>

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
    if (stopped) {
        co_await session_stopped_callback(self, subfield, namespace_, channel_name);
    } else {
        co_await session_started_callback(self, subfield, namespace_, channel_name);
    }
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

zrt::Coro refuse(py::object self, py::str message, py::object channel_name) {
    dated_error(message);
    co_await send_error(self, message, channel_name);
    co_return py::none();
}

// A START while the slot is taken: the requester hears how the session it
// asked for fares, or that another one runs.
zrt::Coro answer_repeated_start(py::object self, SessionCommand start, bool started) {
    if (!start.args.equal(self.attr("session_args"))) {
        py::object conflict = self.attr("get_prefixed_command")(start.subfield, start.namespace_,
                                                                constant("ANOTHER_SESSION_RUNNING"));
        co_await send_conflict(self, start.subfield, start.namespace_, conflict, start.channel_name);
        co_return py::none();
    }
    py::object status = py::none();
    if (started) {
        status = self.attr("get_prefixed_command")(start.subfield, start.namespace_, constant("READY"));
    } else {
        // A start that failed before its session existed has no status.
        py::object session = self.attr("session");
        if (!session.is_none()) {
            status = session.attr("status");
        }
    }
    co_await send_status(self, start.subfield, start.namespace_, status, py::none(), start.channel_name);
    co_return py::none();
}

zrt::Coro handle_start(py::object self, SessionCommand start) {
    bool started = zrt::truthy(self.attr("session_started"));
    if (started || zrt::truthy(self.attr("session_starting"))) {
        co_await answer_repeated_start(self, start, started);
        co_return py::none();
    }
    self.attr("session_starting") = true;
    co_await start_session(self, start.subfield, start.namespace_, start.args, start.channel_name);
    self.attr("session_args") = start.args;
    co_return py::none();
}

// Any command but START and STOP goes to the running session.
zrt::Coro hand_on(py::object self, SessionCommand command) {
    if (!zrt::truthy(self.attr("session_started"))) {
        co_await refuse(self,
                        py::str("no session is running currently. Please start one before sending other "
                                "commands."),
                        command.channel_name);
        co_return py::none();
    }
    py::object execute = py::getattr(self.attr("session"), "execute", py::none());
    if (execute.is_none()) {
        // Training sessions take no commands; the platform hears so
        // instead of losing its connection over it.
        py::str text = py::str("the running session doesn't take the command ") + py::str(command.command) +
                       py::str(".");
        co_await refuse(self, text, command.channel_name);
        co_return py::none();
    }
    co_await execute(command.command, command.args, command.channel_name);
    co_return py::none();
}

zrt::Coro handle_command(py::object self, SessionCommand command) {
    switch (command.kind) {
    case CommandKind::start:
        co_await handle_start(self, command);
        break;
    case CommandKind::stop:
        co_await stop_session(self, command.channel_name);
        break;
    case CommandKind::other:
        co_await hand_on(self, command);
        break;
    }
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
        StartArguments start = read_start_arguments(args);
        py::object session_class = self.attr("session_classes")[subfield][namespace_];
        check_start_arguments(start);

        py::object ticket = zrt::lookup("builtins", "object")();
        set_ticket(self, ticket);
        py::object loop = self.attr("loop");
        // The senders go as the bound methods the session contract names.
        py::object session = session_class(
            start.project_id, start.key, loop.attr("run_until_complete"), loop.attr("create_task"),
            own_callback(self, ticket, false), own_callback(self, ticket, true),
            private_method(self, "__send_status"), private_method(self, "__send_download_progress"),
            private_method(self, "__send_metrics_update"), private_method(self, "__send_response"),
            private_method(self, "__send_error"), start.session_args);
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
        co_await send_error(self, text, channel_name);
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
        co_await session_stopped_callback(self, py::none(), py::none(), channel_name);
    }
    co_await refuse(self, py::str("no session is running currently."), channel_name);
    co_return py::none();
}

zrt::Coro handle_session(py::object self, py::object namespace_, py::object content,
                         py::object channel_name) {
    SessionCommand command;
    command.namespace_ = namespace_;
    command.channel_name = channel_name;
    std::string fault = read_content(content, command);
    if (!fault.empty()) {
        throw py::value_error(fault);
    }
    co_await handle_command(self, command);
    co_return py::none();
}

zrt::Coro on_message(py::object self, py::object data) {
    FrameReading frame = read_frame(data);
    if (frame.outcome == FrameReading::Outcome::other_namespace) {
        co_return py::none();
    }
    py::object failure;
    if (frame.outcome == FrameReading::Outcome::command) {
        // A frame that fails on its way is answered here: raising would
        // drop the link and leave every later frame waiting for a new one.
        try {
            co_await handle_command(self, frame.command);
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
    py::str text = failure ? py::str(failure) : py::str("ignored a malformed message: " + frame.fault);
    dated_error(text);
    if (!frame.channel_name.is_none()) {
        co_await send_error(self, text, frame.channel_name);
    }
    co_return py::none();
}

} // namespace zimra_machines
