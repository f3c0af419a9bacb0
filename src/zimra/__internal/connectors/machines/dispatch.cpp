// What the agent does with each frame the platform sends: the namespace
// filter, START and STOP with the one-session rule, other commands for the
// running session, and the two callbacks through which a session reports
// that it started or stopped.
#include "machines.hpp"

#include <cmath>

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

bool is_whole_number(py::handle value) {
    return PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr());
}

bool is_number(py::handle value) {
    return is_whole_number(value) || PyFloat_Check(value.ptr());
}

[[noreturn]] void raise_value_error(const std::string &message) {
    zrt::raise_new(py::handle(PyExc_ValueError), py::str(message));
}

// The two numbers that drive loops of a training session: a count of 0
// would pull no file and never finish, an interval of 0 would spin.
void check_start_numbers(py::handle session_args) {
    if (!py::isinstance<py::dict>(session_args)) {
        return;
    }
    py::dict arguments = py::reinterpret_borrow<py::dict>(session_args);
    if (arguments.contains("download_parallel_files_count")) {
        py::object count = arguments["download_parallel_files_count"];
        if (!is_whole_number(count) || count < py::int_(1)) {
            raise_value_error(
                "download_parallel_files_count must be a whole number of at least 1, not " +
                std::string(py::repr(count)));
        }
    }
    if (arguments.contains("update_interval")) {
        py::object interval = arguments["update_interval"];
        bool valid = false;
        if (is_number(interval)) {
            double seconds = interval.cast<double>();
            valid = std::isfinite(seconds) && seconds > 0;
        }
        if (!valid) {
            raise_value_error("update_interval must be a number of seconds above 0, not " +
                              std::string(py::repr(interval)));
        }
    }
}

// The START fields that name folders on this machine (the project's, the
// dataset's, the algorithm's and its version's, the experiment's): a name
// such as ".." or "a/b" would reach outside the home's data folders, so the
// start is refused before a session exists. Numbers and absent values name
// no path of their own and are left to the session.
void check_folder_names(py::handle args, py::handle session_args) {
    py::object folder_name = zrt::global("data_config").attr("folder_name");
    auto check = [&](py::handle holder, const char *key, const char *what) {
        if (!py::isinstance<py::dict>(holder)) {
            return;
        }
        py::dict fields = py::reinterpret_borrow<py::dict>(holder);
        if (fields.contains(key) && py::isinstance<py::str>(fields[key])) {
            folder_name(fields[key], what);
        }
    };
    check(args, "project_id", "project");
    check(session_args, "dataset", "dataset");
    check(session_args, "experiment", "experiment");
    if (py::isinstance<py::dict>(session_args)) {
        py::dict arguments = py::reinterpret_borrow<py::dict>(session_args);
        if (arguments.contains("algorithm")) {
            py::object algorithm = arguments["algorithm"];
            check(algorithm, "path_name", "algorithm name");
            check(algorithm, "version_path_name", "algorithm version");
        }
    }
}

zrt::Coro refuse(py::object self, const char *text, py::object channel_name) {
    py::str message(text);
    dated_error(message);
    co_await private_method(self, "__send_error")(message, channel_name);
    co_return py::none();
}

// The JSON name of a decoded value's kind, for messages about frames.
std::string json_kind(py::handle value) {
    if (value.is_none()) {
        return "null";
    }
    if (PyBool_Check(value.ptr())) {
        return "a boolean";
    }
    if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) {
        return "a number";
    }
    if (PyUnicode_Check(value.ptr())) {
        return "a string";
    }
    if (PyList_Check(value.ptr())) {
        return "an array";
    }
    return "an object";
}

// Why `data` can't be handled as a session frame, or "" when it can (a frame
// of another namespace included, which is ignored). `channel_name` is set
// as soon as the frame's channel can be read, so that the platform hears
// what was wrong.
std::string frame_fault(py::handle data, py::object &channel_name) {
    if (!PyDict_Check(data.ptr())) {
        return "it is " + json_kind(data) + ", not an object";
    }
    py::dict frame = py::reinterpret_borrow<py::dict>(data);
    bool channel_given = frame.contains("channel_name");
    if (channel_given && PyUnicode_Check(py::object(frame["channel_name"]).ptr())) {
        channel_name = frame["channel_name"];
    }
    if (!frame.contains("namespace")) {
        return "\"namespace\" is missing";
    }
    py::object namespace_ = frame["namespace"];
    if (!namespace_.equal(constant("INFERENCE_SESSION")) &&
        !namespace_.equal(constant("TRAINING_SESSION"))) {
        return "";
    }
    if (!channel_given) {
        return "\"channel_name\" is missing";
    }
    if (channel_name.is_none()) {
        return "\"channel_name\" must be a string, not " + json_kind(frame["channel_name"]);
    }
    if (!frame.contains("content")) {
        return "\"content\" is missing";
    }
    py::object content = frame["content"];
    if (!PyDict_Check(content.ptr())) {
        return "\"content\" must be an object, not " + json_kind(content);
    }
    py::dict body = py::reinterpret_borrow<py::dict>(content);
    if (!body.contains("command")) {
        return "\"command\" is missing";
    }
    py::object command = body["command"];
    if (!PyUnicode_Check(command.ptr())) {
        return "\"command\" must be a string, not " + json_kind(command);
    }
    if (!body.contains("args")) {
        return "\"args\" is missing";
    }
    if (command.equal(constant("START"))) {
        if (!body.contains("subfield")) {
            return "\"subfield\" is missing";
        }
        py::object subfield = body["subfield"];
        if (!PyUnicode_Check(subfield.ptr())) {
            return "\"subfield\" must be a string, not " + json_kind(subfield);
        }
    }
    return "";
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
