// Ctrl-C while a command runs: never acted on halfway through one of the
// interpreter's own import steps, never lost.
//
// Python raises KeyboardInterrupt in whatever Python code the main thread
// runs when it handles the signal. Some code can't take it:
//
// - The import system. Its locks are taken and given back by Python code: an
//   interrupt raised between taking one and the `try` that gives it back
//   leaves it held for good, and the next thread to import waits on it for
//   ever (a translation waited so for its progress bar's library). One raised
//   in the clean-up after a failed import leaves the failed module behind,
//   and one raised while a failed `from x import y` words its ImportError
//   turned into a TypeError. While the main thread is in those steps the
//   interrupt waits: it is raised in the code of the module being imported,
//   or once the import is over.
// - Steps that must not be cut in two (zrt::Uninterrupted). A zimra
//   module's initialisation: some of it lasts for the whole process (pybind11
//   registers a native class once), and a second import after one that a
//   Ctrl-C ended found that class registered already. The making of an event
//   loop: a loop half made fails in its finalizer, with a traceback after
//   the cancelled line. The interrupt waits until the step has ended.
// - Code whose failures have nowhere to go: weak reference callbacks (the
//   import system's own), finalizers. The interpreter reports what is raised
//   there and drops it, and the command ran on as if nobody had pressed
//   anything. Such an interrupt is raised again, as if the Ctrl-C came now.
// - Code that turns it into an ordinary failure (a class statement wraps one
//   raised in a `__set_name__` in a RuntimeError), which code around it may
//   then catch as one (a library that tries an optional import). A lazy
//   import (lookup.hpp) that took a Ctrl-C and failed, or even went on,
//   raises it again as it returns.
//
//   zrt::handle_interrupts();                 // the console command, once
//   { zrt::Uninterrupted whole; ... }         // a step made whole
//   unsigned long mark = zrt::interrupts_so_far();
//   ...                                       // code that may lose one
//   if (zrt::interrupted_since(mark)) { ... }
//
// The handler and the hook are native: the interpreter handles a signal made
// pending again at its next check for signals, and in a Python handler or
// hook of our own that check would come before it returned.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <bitset>
#include <csignal>

#include "service.hpp"

namespace zrt {
namespace py = pybind11;

namespace detail {

// Shared by every extension module: one installs the handler, all of them
// import lazily.
struct InterruptState {
    // KeyboardInterrupts the handler has raised.
    std::atomic<unsigned long> raised{0};
    // The thread the handler raises them on (the main thread), once installed.
    std::atomic<unsigned long> main_thread{0};
    // Steps under way on that thread that a Ctrl-C waits for, one inside
    // another.
    std::atomic<int> uninterrupted{0};

    void published() {}

    static InterruptState &get() { return process_wide<InterruptState>("zimra.runtime.interrupts.v1"); }
};

// Where the import system's own code runs, found when the handler is
// installed: the handler imports nothing, since it runs in any frame, one
// whose builtins lack __import__ included.
struct ImportSystem {
    // The files of its Python code: frozen in the usual build, the standard
    // library's sources when frozen modules are off.
    py::object files;
    // The instructions of import statements, by operation code.
    std::bitset<256> statements;

    static const ImportSystem &get() {
        static const ImportSystem *found = [] {
            auto *made = new ImportSystem();
            py::set files;
            py::dict modules = py::module_::import("sys").attr("modules");
            for (auto [module, function] : {std::pair{"_frozen_importlib", "_find_and_load"},
                                            std::pair{"_frozen_importlib_external", "spec_from_file_location"}}) {
                files.add(modules[module].attr(function).attr("__code__").attr("co_filename"));
            }
            made->files = py::frozenset(files);
            py::object operations = py::module_::import("opcode").attr("opmap");
            for (const char *name : {"IMPORT_NAME", "IMPORT_FROM", "IMPORT_STAR"}) {
                made->statements.set(operations[name].cast<std::size_t>());
            }
            return made;
        }();
        return *found;
    }

    bool running(py::handle frame) const {
        auto *raw = reinterpret_cast<PyFrameObject *>(frame.ptr());
        auto code = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(PyFrame_GetCode(raw)));
        if (files.contains(code.attr("co_filename"))) {
            return true;
        }
        // The import statements' own steps are native.
        int at = PyFrame_GetLasti(raw);
        if (at < 0) {
            return false;
        }
        PyObject *codes = PyCode_GetCode(reinterpret_cast<PyCodeObject *>(code.ptr()));
        if (codes == nullptr) {
            throw py::error_already_set();
        }
        auto instruction = static_cast<unsigned char>(PyBytes_AS_STRING(codes)[at]);
        Py_DECREF(codes);
        return statements[instruction];
    }
};

inline void on_interrupt(int number, py::object frame) {
    if (InterruptState::get().uninterrupted.load() > 0 || (!frame.is_none() && ImportSystem::get().running(frame))) {
        // Handled again at the interpreter's next check for signals.
        PyErr_SetInterruptEx(number);
        return;
    }
    InterruptState::get().raised.fetch_add(1);
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
}

inline py::object rethrowing_hook(py::object previous) {
    return py::cpp_function(
        [previous](py::object unraisable) {
            if (PyErr_GivenExceptionMatches(unraisable.attr("exc_type").ptr(), PyExc_KeyboardInterrupt)) {
                PyErr_SetInterrupt();
                return;
            }
            previous(unraisable);
        },
        py::name("unraisablehook"));
}

} // namespace detail

// From now on, until the process ends; call it from the main thread. A
// Ctrl-C that the process was started to ignore (a background job) stays
// ignored.
inline void handle_interrupts() {
    detail::ImportSystem::get();
    detail::InterruptState::get().main_thread.store(PyThread_get_thread_ident());
    py::module_ signal = py::module_::import("signal");
    py::object handler = signal.attr("getsignal")(SIGINT);
    if (handler.is(signal.attr("default_int_handler"))) {
        signal.attr("signal")(SIGINT, py::cpp_function(&detail::on_interrupt, py::name("on_interrupt")));
    }
    static py::object *installed = nullptr; // the hook of ours, once in place
    py::module_ sys = py::module_::import("sys");
    py::object current = sys.attr("unraisablehook");
    if (installed == nullptr || !current.is(*installed)) {
        py::object hook = detail::rethrowing_hook(current);
        sys.attr("unraisablehook") = hook;
        delete installed;
        installed = new py::object(std::move(hook));
    }
}

// A step that a Ctrl-C waits for, as long as this object lives. Only the
// main thread ever takes one, so only its steps count.
class Uninterrupted {
public:
    Uninterrupted() : state_(detail::InterruptState::get()) {
        counted_ = state_.main_thread.load() == PyThread_get_thread_ident();
        if (counted_) {
            state_.uninterrupted.fetch_add(1);
        }
    }
    Uninterrupted(const Uninterrupted &) = delete;
    Uninterrupted &operator=(const Uninterrupted &) = delete;
    ~Uninterrupted() {
        if (counted_) {
            state_.uninterrupted.fetch_sub(1);
        }
    }

private:
    detail::InterruptState &state_;
    bool counted_ = false;
};

// A mark of the interrupts raised so far, for interrupted_since.
inline unsigned long interrupts_so_far() { return detail::InterruptState::get().raised.load(); }

// Whether the handler raised a KeyboardInterrupt on this thread since `mark`.
// Only the main thread ever gets one.
inline bool interrupted_since(unsigned long mark) {
    auto &state = detail::InterruptState::get();
    return state.raised.load() != mark && state.main_thread.load() == PyThread_get_thread_ident();
}

} // namespace zrt
