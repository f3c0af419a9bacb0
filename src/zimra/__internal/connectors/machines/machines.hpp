// Shared declarations of the machines module: the machine registry, the
// machine agent `MachineClient` and the three session classes it runs.
#pragma once

#include <pybind11/pybind11.h>

#include <zimra_runtime/coro.hpp>
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/names.hpp>
#include <zimra_runtime/pyclass.hpp>
#include <zimra_runtime/worker.hpp>

#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace zimra_machines {
namespace py = pybind11;

void register_registry(py::module_ &m);
void register_inference_session(py::module_ &m);
void register_object_detection_training_session(py::module_ &m);
void register_ocr_training_session(py::module_ &m);
void register_machine_client(py::module_ &m);

// A module-level name of this module, looked up now (as zrt::global) by a
// name made once (names.hpp), for the paths that run for every command.
inline py::object module_global(py::handle name) { return zrt::this_module().attr(name); }

// callable(arguments...), the last ones passed by the keywords `names` (a
// tuple of names made once): a pybind11 call with keywords builds a
// dictionary for each, which costs more than the call on the paths that run
// for every command.
inline py::object call_with_keywords(py::handle callable, std::initializer_list<py::handle> arguments,
                                     py::handle names) {
    PyObject *stack[8];
    std::size_t count = 0;
    for (py::handle argument : arguments) {
        if (count == std::size(stack)) {
            throw std::length_error("call_with_keywords: too many arguments");
        }
        stack[count++] = argument.ptr();
    }
    auto positional = count - static_cast<std::size_t>(PyTuple_GET_SIZE(names.ptr()));
    PyObject *result = PyObject_Vectorcall(callable.ptr(), stack, positional, names.ptr());
    if (result == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(result);
}

// The tuple of keyword names `Names...` for call_with_keywords, made once.
template <zrt::Literal... Names>
py::handle keywords() {
    using namespace zrt::literals;
    static PyObject *const names = [] {
        PyObject *made = PyTuple_Pack(sizeof...(Names), operator""_name<Names>().ptr()...);
        if (made == nullptr) {
            throw py::error_already_set();
        }
        return made;
    }();
    return names;
}

// An attribute of the companion constants module, read at every use.
inline py::object constant(const char *name) { return zrt::global("constants").attr(name); }
inline py::object constant(py::handle name) {
    using namespace zrt::literals;
    return module_global("constants"_name).attr(name);
}

inline void dated(py::handle text) { zrt::global("log").attr("dated")(text); }
inline void dated_error(py::handle text) { zrt::global("log").attr("dated_error")(text); }

// Ids from the user and the platform go into URL paths escaped: none of
// them can change which endpoint is asked.
inline py::str path_parameter(py::handle value) {
    return zrt::lookup("urllib.parse", "quote")(py::str(value), py::arg("safe") = "");
}

// `callable(args...)` on a worker thread of its own, as an awaitable of its
// result. For the calls that wait on a peer (the platform, an algorithm
// server, the container engine) or compute for long: on the loop's thread
// they would hold up every frame and every other session task meanwhile.
template <typename... Args>
py::object on_worker_thread(py::handle callable, Args &&...args) {
    py::object call = zrt::lookup("functools", "partial")(callable, std::forward<Args>(args)...);
    return zrt::in_worker_thread(call);
}

// Whether `bound`, an object's method `name` as looked up now, is still the
// one its class was defined with: nobody has set another on the object or
// the class. The session relays and get_prefixed_command are noted by
// define_relays (relays.cpp); a class notes others of its own that are
// called often (note_own_method, once defined).
bool is_own_method(py::handle bound, std::string_view name);
void note_own_method(zrt::PyClass &cls, const char *name);

// --- MachineClient, one file per concern ----------------------------------

// lifecycle.cpp
void client_init(py::object self, py::object machine_uuid);
void client_connect(py::object self);
void client_listen(py::object self);

// senders.cpp
// What __send_status and __send_response await, without their coroutines:
// the message, built now and handed to ws.send_json (its awaitable).
py::object status_event_sending(py::handle self, py::handle subfield, py::handle namespace_, py::handle content,
                                py::handle experiment_id, py::handle channel_name);
py::object response_event_sending(py::handle self, py::handle subfield, py::handle namespace_,
                                  py::handle response_type, py::handle content, py::handle channel_name);
zrt::Coro send_status(py::object self, py::object subfield, py::object namespace_,
                      py::object content, py::object experiment_id, py::object channel_name);
zrt::Coro send_conflict(py::object self, py::object subfield, py::object namespace_,
                        py::object content, py::object channel_name);
zrt::Coro send_download_progress(py::object self, py::object subfield, py::object namespace_,
                                 py::object content, py::object experiment_id,
                                 py::object channel_name);
zrt::Coro send_metrics_update(py::object self, py::object subfield, py::object namespace_,
                              py::object content, py::object experiment_id,
                              py::object channel_name);
zrt::Coro send_response(py::object self, py::object subfield, py::object namespace_,
                        py::object response_type, py::object content, py::object channel_name);
zrt::Coro send_success(py::object self, py::object message, py::object channel_name);
zrt::Coro send_warning(py::object self, py::object message, py::object channel_name);
zrt::Coro send_error(py::object self, py::object message, py::object channel_name);
py::str get_prefixed_command(py::object self, py::object subfield, py::object namespace_,
                             py::object command);

// dispatch.cpp
zrt::Coro session_started_callback(py::object self, py::object subfield, py::object namespace_,
                                   py::object channel_name);
zrt::Coro session_stopped_callback(py::object self, py::object subfield, py::object namespace_,
                                   py::object channel_name);
zrt::Coro start_session(py::object self, py::object subfield, py::object namespace_,
                        py::object args, py::object channel_name);
zrt::Coro stop_session(py::object self, py::object channel_name);
zrt::Coro handle_session(py::object self, py::object namespace_, py::object content,
                         py::object channel_name);
zrt::Coro on_message(py::object self, py::object data);

// --- the session classes --------------------------------------------------

// session_frame.cpp: what the three session classes share.
struct SessionKind {
    const char *class_name;
    const char *subfield;    // constant name: OBJECT_DETECTION or OCR
    const char *namespace_;  // constant name: TRAINING_SESSION or INFERENCE_SESSION
};

// __init__ with the twelve arguments the agent passes (each kept under its
// field name, then `own_fields` sets the class's state fields),
// get_prefixed_command and connected of a session of `kind`; the class
// adds its own start and stop.
void define_session_frame(zrt::PyClass &cls, const SessionKind &kind,
                          void (*own_fields)(py::object self));

// For the agent's Ctrl-C path: releases what `session` (one of the session
// classes; anything else is skipped) still holds, then waits until every
// release of it under way, on whatever thread, has ended, so that the
// process never leaves while an algorithm's container is being stopped.
void finish_releases(py::object session);

} // namespace zimra_machines
