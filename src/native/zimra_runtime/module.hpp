// An extension module's definition, in place of PYBIND11_MODULE:
//
//   ZIMRA_MODULE(operations, m) { m.def(...); }
//
// The body runs once per process, with the runtime started for the module
// and the module recorded for zrt::global() lookups.
#pragma once

#include <pybind11/pybind11.h>

#include "errors.hpp"
#include "executor.hpp"
#include "interrupts.hpp"
#include "lookup.hpp"
#include "port.hpp"
#include "service.hpp"

namespace zrt::detail {
inline void init_module(pybind11::module_ &m) {
    start_process_runtime();
    // Fetched with the GIL now: a thread of ours hands work to the executor
    // without it.
    ExecutorTable::get();
    PortTable::get();
    register_module(m);
}

// The module's exec step, as pybind11's own, but for what escapes `body`.
// pybind11 turns every failure into ImportError("initialization failed"): a
// Ctrl-C met while the module imports what it needs then read as a broken
// installation. Under the console command's handler a Ctrl-C waits for the
// body to end (interrupts.hpp); without it, an interrupt (KeyboardInterrupt,
// SystemExit) leaves as it came, the import system drops the half-made
// module from sys.modules, and pybind11 caches only a module whose body
// ended, so the next import runs it again.
inline int exec_module(PyObject *raw, void (*body)(pybind11::module_ &)) {
    namespace py = pybind11;
    try {
        py::detail::ensure_internals();
        auto m = py::reinterpret_borrow<py::module_>(raw);
        if (!py::detail::get_cached_module(m.attr("__spec__").attr("name"))) {
            Uninterrupted whole;
            init_module(m);
            body(m);
            py::detail::cache_completed_module(m);
        }
        return 0;
    } catch (py::error_already_set &err) {
        if (!is_ordinary(err)) {
            err.restore();
            return -1;
        }
        py::raise_from(err, PyExc_ImportError, "initialization failed");
    } catch (const std::exception &err) {
        py::set_error(PyExc_ImportError, err.what());
    }
    return -1;
}
} // namespace zrt::detail

#define ZIMRA_MODULE(name, variable)                                                          \
    static void zimra_module_body_##name(pybind11::module_ &);                               \
    PYBIND11_MODULE_PYINIT(name)                                                              \
    int PYBIND11_CONCAT(pybind11_exec_, name)(PyObject * raw) {                               \
        return ::zrt::detail::exec_module(raw, &zimra_module_body_##name);                    \
    }                                                                                         \
    static void zimra_module_body_##name(pybind11::module_ &variable)
