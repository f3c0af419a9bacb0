// Shared by the concerns of zimra.__internal.utils.io.operations.
#pragma once

#include <pybind11/pybind11.h>

#include <zimra_runtime/errors.hpp>
#include <zimra_runtime/lookup.hpp>

#include <initializer_list>

namespace zimra_io_operations {
namespace py = pybind11;

void register_files(py::module_ &m);
void register_archives(py::module_ &m);
void register_data_files(py::module_ &m);
void register_chunks(py::module_ &m);
void register_console(py::module_ &m);

// Pieces of Python text joined as one; kept as Python strings so that paths
// holding undecodable bytes (surrogate escapes) survive into messages.
inline py::str join_text(std::initializer_list<py::handle> pieces) {
    py::list parts;
    for (py::handle piece : pieces) {
        parts.append(piece);
    }
    return py::str("").attr("join")(parts);
}

// A built-in as module code would find it: a module attribute of that name
// first (so tests can shadow `open` or `input`), then the builtins module.
inline py::object builtin(const char *name) {
    return zrt::global_or(name, zrt::lookup("builtins", name));
}

// Runs `body`; every failure, the keyboard interrupt included, becomes
// exceptions.<class_name>(message()) with the failure as its context. The
// class is read from the exceptions module only when raising.
template <typename Body, typename Message>
auto wrapped(Body &&body, const char *class_name, Message &&message) -> decltype(body()) {
    return zrt::guarded(
        std::forward<Body>(body),
        [class_name] { return py::object(zrt::global("exceptions").attr(class_name)); },
        std::forward<Message>(message));
}

// The host's own error for a path that is not an existing folder (missing,
// a file, a dangling link), raised before anything is written.
inline void require_folder(py::handle os, py::handle path) {
    if (py::bool_(os.attr("path").attr("isdir")(path))) {
        return;
    }
    os.attr("scandir")(path).attr("close")();
    py::object error = zrt::import("errno").attr("ENOTDIR");
    zrt::raise_new(PyExc_NotADirectoryError, error, os.attr("strerror")(error), path);
}

} // namespace zimra_io_operations
