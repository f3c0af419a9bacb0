// The agent's checks of a frame the platform sent, after the WebSocket
// client decoded it from JSON. They live apart from the rest of the agent so
// that the frame fuzz target (fuzz/frames.cpp) runs this very code.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace zimra_machines {
namespace py = pybind11;

// The JSON name of a decoded value's kind, for messages about frames.
std::string json_kind(py::handle value);

// Why `data` can't be handled as a session frame, or "" when it can (a frame
// of another namespace included, which is ignored). `channel_name` is set
// as soon as the frame's channel can be read, so that the platform hears
// what was wrong.
std::string frame_fault(py::handle data, py::object &channel_name);

// The two numbers that drive loops of a training session: a count of 0
// would pull no file and never finish, an interval of 0 would spin. Raises
// ValueError for a value that can't drive them.
void check_start_numbers(py::handle session_args);

// The START fields that name folders on this machine (the project's, the
// dataset's, the algorithm's and its version's, the experiment's): a name
// such as ".." or "a/b" would reach outside the home's data folders, so the
// start is refused (ValueError) before a session exists. Numbers and absent
// values name no path of their own and are left to the session.
void check_folder_names(py::handle args, py::handle session_args);

} // namespace zimra_machines
