// The agent's reading of a frame the platform sent, after the WebSocket
// client decoded it from JSON: the frame is checked and taken apart once,
// here, and the dispatch works on what comes out. It lives apart from the
// rest of the agent so that the frame fuzz target (fuzz/frames.cpp) runs
// this very code.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace zimra_machines {
namespace py = pybind11;

// The JSON name of a decoded value's kind, for messages about frames.
std::string json_kind(py::handle value);

enum class CommandKind { start, stop, other };

// A session frame taken apart. The values stay the frame's own objects:
// the platform hears them back, and a START's args are kept and compared
// as they came.
struct SessionCommand {
    py::object namespace_;    // one of the two session namespaces
    py::object channel_name;  // a string
    py::object command;       // a string
    CommandKind kind = CommandKind::other;
    py::object args;          // any value: a START's arguments, or a command's own
    py::object subfield;      // a string for START, None otherwise
};

// What became of a decoded frame.
struct FrameReading {
    enum class Outcome { command, other_namespace, malformed };
    Outcome outcome = Outcome::malformed;
    SessionCommand command; // when `command`
    std::string fault;      // when `malformed`: why it can't be handled
    // The frame's channel as soon as it can be read (None before), so that
    // the platform hears what was wrong with a malformed frame.
    py::object channel_name = py::none();
};

// Takes `data` apart. A frame of another namespace is not the agent's to
// judge: nothing more of it is read.
FrameReading read_frame(py::handle data);

// Reads a session frame's content into `command`, whose namespace and
// channel are set already: "" when it can be handled, else why not.
std::string read_content(py::handle content, SessionCommand &command);

// What a START's args (the frame's StartArguments) hand to the session.
struct StartArguments {
    py::object session_args; // the session's own arguments
    py::object key;
    py::object project_id;
};

// Reads the three, in that order. Args without one of them, or that are
// no object, raise the interpreter's own lookup error: a failed start,
// reported with that error's text.
StartArguments read_start_arguments(py::handle args);

// The checks a START passes before a session exists, each raising
// ValueError: the two numbers that drive loops of a training session (a
// count of 0 would pull no file and never finish, an interval of 0 would
// spin), then the fields that name folders on this machine (the project's,
// the dataset's, the algorithm's and its version's, the experiment's: a
// name such as ".." or "a/b" would reach outside the home's data folders).
// Numbers and absent values name no path of their own and are left to the
// session.
void check_start_arguments(const StartArguments &start);

} // namespace zimra_machines
