// The agent's reading of a decoded frame (frame_checks.hpp).
#include "frame_checks.hpp"

// Only the runtime's headers the checks need: the frames fuzz target builds
// this file with a compiler that may lack the rest's C++20 library parts.
#include <zimra_runtime/errors.hpp>
#include <zimra_runtime/lookup.hpp>

#include <cmath>

namespace zimra_machines {
namespace {

// An attribute of the companion constants module, read at every use (as
// the agent's own constant()).
py::object constant(const char *name) { return zrt::global("constants").attr(name); }

// Python's bool is a subclass of int, so PyLong_Check alone would let a JSON true through as the
// number 1.
bool is_whole_number(py::handle value) {
    return PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr());
}

bool is_number(py::handle value) {
    return is_whole_number(value) || PyFloat_Check(value.ptr());
}

// `mapping[key]`, or a null object when the key is absent.
py::object field(py::handle mapping, const char *key) {
    PyObject *value = PyDict_GetItemWithError(mapping.ptr(), py::str(key).ptr());
    // A null result means either an absent key or a failed lookup; only the pending exception
    // tells them apart.
    if (value == nullptr && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    // The dict lends its reference, so the result takes one of its own. A key holding JSON null
    // gives None, which tests true here: callers treat it as present, and only a null object as
    // absent.
    return py::reinterpret_borrow<py::object>(value);
}

[[noreturn]] void raise_value_error(const std::string &message) {
    zrt::raise_new(py::handle(PyExc_ValueError), py::str(message));
}

} // namespace

std::string json_kind(py::handle value) {
    if (value.is_none()) {
        return "null";
    }
    // Asked before the number test, which a boolean would also pass.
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

namespace {

// Compares with Python equality, so a namespace of another kind, such as a number or null, simply
// matches neither constant and the frame counts as another namespace's, not as malformed.
bool is_session_namespace(py::handle namespace_) {
    return namespace_.equal(constant("INFERENCE_SESSION")) || namespace_.equal(constant("TRAINING_SESSION"));
}

std::string missing(const char *key) { return std::string("\"") + key + "\" is missing"; }

// For a channel_name of 5 this gives: "channel_name" must be a string, not a number.
std::string wrong_kind(const char *key, const char *wanted, py::handle value) {
    return std::string("\"") + key + "\" must be " + wanted + ", not " + json_kind(value);
}

} // namespace

// The outcome starts as malformed, so an early return needs to set only the fault; the two other
// outcomes are set explicitly.
FrameReading read_frame(py::handle data) {
    FrameReading reading;
    if (!PyDict_Check(data.ptr())) {
        reading.fault = "it is " + json_kind(data) + ", not an object";
        return reading;
    }
    // Read ahead of the namespace so that even a frame without one carries its channel back. A
    // value that is no string is not kept, and is reported only once the namespace is known to be
    // a session's.
    py::object channel_name = field(data, "channel_name");
    if (channel_name && PyUnicode_Check(channel_name.ptr())) {
        reading.channel_name = channel_name;
    }
    py::object namespace_ = field(data, "namespace");
    if (!namespace_) {
        reading.fault = missing("namespace");
        return reading;
    }
    if (!is_session_namespace(namespace_)) {
        reading.outcome = FrameReading::Outcome::other_namespace;
        return reading;
    }
    if (!channel_name) {
        reading.fault = missing("channel_name");
        return reading;
    }
    // Still None here means the key was present but its value was no string, since absence has
    // returned above.
    if (reading.channel_name.is_none()) {
        reading.fault = wrong_kind("channel_name", "a string", channel_name);
        return reading;
    }
    py::object content = field(data, "content");
    if (!content) {
        reading.fault = missing("content");
        return reading;
    }
    reading.command.namespace_ = namespace_;
    reading.command.channel_name = channel_name;
    reading.fault = read_content(content, reading.command);
    if (reading.fault.empty()) {
        reading.outcome = FrameReading::Outcome::command;
    }
    return reading;
}

// Faults are found in a fixed order and the first one is returned. On a fault `command` may be
// partly filled: a START without a subfield has its name and args set but its kind still at
// `other`, so callers must go by the returned text.
std::string read_content(py::handle content, SessionCommand &command) {
    if (!PyDict_Check(content.ptr())) {
        return wrong_kind("content", "an object", content);
    }
    py::object name = field(content, "command");
    if (!name) {
        return missing("command");
    }
    if (!PyUnicode_Check(name.ptr())) {
        return wrong_kind("command", "a string", name);
    }
    // Only absence is a fault: null or a value of any other kind passes and is judged later.
    py::object args = field(content, "args");
    if (!args) {
        return missing("args");
    }
    command.command = name;
    command.args = args;
    command.subfield = py::none();
    if (name.equal(constant("START"))) {
        py::object subfield = field(content, "subfield");
        if (!subfield) {
            return missing("subfield");
        }
        if (!PyUnicode_Check(subfield.ptr())) {
            return wrong_kind("subfield", "a string", subfield);
        }
        command.kind = CommandKind::start;
        command.subfield = subfield;
    } else if (name.equal(constant("STOP"))) {
        command.kind = CommandKind::stop;
    } else {
        // An unknown name is no fault at this point; the name itself stays in `command.command`.
        command.kind = CommandKind::other;
    }
    return "";
}

// Plain subscripts rather than field(), so that a missing key raises KeyError, and args such as
// null or a number raise TypeError.
StartArguments read_start_arguments(py::handle args) {
    StartArguments start;
    start.session_args = args[py::str("args")];
    start.key = args[py::str("key")];
    start.project_id = args[py::str("project_id")];
    return start;
}

namespace {

// Absent keys pass, but a key that is present with null is refused. Session arguments that are no
// dict pass unchecked.
void check_start_numbers(py::handle session_args) {
    if (!py::isinstance<py::dict>(session_args)) {
        return;
    }
    py::object count = field(session_args, "download_parallel_files_count");
    if (count) {
        // The kind is tested first, so the comparison never meets a string, which would raise
        // TypeError instead of this message. Comparing as Python integers keeps a huge count from
        // overflowing. 1 passes; 0, 2.0 and true are refused.
        if (!is_whole_number(count) || count < py::int_(1)) {
            raise_value_error(
                "download_parallel_files_count must be a whole number of at least 1, not " +
                std::string(py::repr(count)));
        }
    }
    py::object interval = field(session_args, "update_interval");
    if (interval) {
        bool valid = false;
        if (is_number(interval)) {
            // A whole number past a float's range is no wait a timer can
            // take: refused like infinity, not left to fail the conversion.
            double seconds = PyFloat_AsDouble(interval.ptr());
            if (seconds == -1.0 && PyErr_ExceptionMatches(PyExc_OverflowError)) {
                // The pending error has to go before another is raised. `valid` stays false, so an
                // integer such as 10 to the power 400 ends in the ValueError below.
                PyErr_Clear();
            } else if (PyErr_Occurred()) {
                throw py::error_already_set();
            } else {
                // 0.5 passes; 0, a negative number, infinity and NaN do not.
                valid = std::isfinite(seconds) && seconds > 0;
            }
        }
        if (!valid) {
            raise_value_error("update_interval must be a number of seconds above 0, not " +
                              std::string(py::repr(interval)));
        }
    }
}

// folder_name is called only for the exception it raises on a bad name; its result is dropped, and
// the arguments stay as they came.
void check_folder_names(const StartArguments &start) {
    py::object folder_name = zrt::global("data_config").attr("folder_name");
    auto check_name = [&](py::handle value, const char *what) {
        if (py::isinstance<py::str>(value)) {
            folder_name(value, what);
        }
    };
    auto check = [&](py::handle holder, const char *key, const char *what) {
        if (py::isinstance<py::dict>(holder)) {
            py::object value = field(holder, key);
            if (value) {
                check_name(value, what);
            }
        }
    };
    check_name(start.project_id, "project");
    check(start.session_args, "dataset", "dataset");
    check(start.session_args, "experiment", "experiment");
    if (py::isinstance<py::dict>(start.session_args)) {
        py::object algorithm = field(start.session_args, "algorithm");
        if (algorithm) {
            // `algorithm` may be of any kind here: the dict test inside `check` lets anything else
            // by.
            check(algorithm, "path_name", "algorithm name");
            check(algorithm, "version_path_name", "algorithm version");
        }
    }
}

} // namespace

// The first failing check throws and ends the rest, so args with both a bad count and a bad folder
// name are reported for the count.
void check_start_arguments(const StartArguments &start) {
    check_start_numbers(start.session_args);
    check_folder_names(start);
}

} // namespace zimra_machines
