// The agent's checks of a decoded frame (frame_checks.hpp).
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

bool is_whole_number(py::handle value) {
    return PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr());
}

bool is_number(py::handle value) {
    return is_whole_number(value) || PyFloat_Check(value.ptr());
}

[[noreturn]] void raise_value_error(const std::string &message) {
    zrt::raise_new(py::handle(PyExc_ValueError), py::str(message));
}

} // namespace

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
            // A whole number past a float's range is no wait a timer can
            // take: refused like infinity, not left to fail the conversion.
            double seconds = PyFloat_AsDouble(interval.ptr());
            if (seconds == -1.0 && PyErr_ExceptionMatches(PyExc_OverflowError)) {
                PyErr_Clear();
            } else if (PyErr_Occurred()) {
                throw py::error_already_set();
            } else {
                valid = std::isfinite(seconds) && seconds > 0;
            }
        }
        if (!valid) {
            raise_value_error("update_interval must be a number of seconds above 0, not " +
                              std::string(py::repr(interval)));
        }
    }
}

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

} // namespace zimra_machines
