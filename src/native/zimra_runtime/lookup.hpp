// Call-time name lookups. Behaviour that Python code would get from module
// globals (`os.path.join(...)` inside a function finds whatever `os` is at
// that moment) is reproduced by looking names up in the module's namespace at
// every call, so tests can patch them.
#pragma once

#include <pybind11/pybind11.h>

namespace zrt {
namespace py = pybind11;

namespace detail {
// Interned dotted name of the extension module being compiled. A raw,
// deliberately leaked reference: nothing is released at interpreter exit.
inline PyObject *module_name = nullptr;
// The module object seen at initialisation, used if sys.modules no longer
// holds the module (during shutdown).
inline PyObject *module_object = nullptr;
} // namespace detail

// The running module, as sys.modules holds it now (a re-import replaces it).
inline py::module_ this_module() {
    if (detail::module_name != nullptr) {
        PyObject *found = PyImport_GetModule(detail::module_name);
        if (found != nullptr) {
            return py::reinterpret_steal<py::module_>(found);
        }
        PyErr_Clear();
    }
    if (detail::module_object == nullptr) {
        throw py::import_error("zimra module is not initialised");
    }
    return py::reinterpret_borrow<py::module_>(detail::module_object);
}

// A module-level name of this module, looked up now: an imported module
// (`os`, `shutil`, a companion module) or a sibling function.
inline py::object global(const char *name) {
    return this_module().attr(name);
}

// `global(name)` or `fallback` when the module has no such attribute.
inline py::object global_or(const char *name, py::object fallback) {
    py::module_ mod = this_module();
    if (py::hasattr(mod, name)) {
        return mod.attr(name);
    }
    return fallback;
}

// Imports `dotted` through the import system (sys.modules first).
inline py::module_ import(const char *dotted) {
    return py::module_::import(dotted);
}

// `import(dotted).name`, resolved at every call.
inline py::object lookup(const char *dotted, const char *name) {
    return import(dotted).attr(name);
}

// Records the module for this_module(). Called once from ZIMRA_MODULE.
inline void register_module(py::module_ &m) {
    py::str name = m.attr("__name__");
    PyObject *raw = name.release().ptr();
    PyUnicode_InternInPlace(&raw);
    detail::module_name = raw;
    detail::module_object = m.inc_ref().ptr();
}

} // namespace zrt
