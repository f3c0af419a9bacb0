// Call-time name lookups. Behaviour that Python code would get from module
// globals (`os.path.join(...)` inside a function finds whatever `os` is at
// that moment) is reproduced by looking names up in the module's namespace at
// every call, so tests can patch them.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>

#include "errors.hpp"
#include "interrupts.hpp"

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

// When a name of a module's import table is bound.
enum class Binding {
    // On first use, by the module's __getattr__: importing the module costs
    // nothing until a caller needs the name.
    first_use,
    // While the module itself is imported, in table order: for imports whose
    // effect the module relies on from the start (or whose absence must fail
    // the module's own import).
    eager,
    // Never stored: every use imports again (sys.modules first), as an
    // import statement inside a function does, so a module replaced in
    // sys.modules is seen at the next use.
    every_use,
};
inline constexpr Binding eager = Binding::eager;
inline constexpr Binding every_use = Binding::every_use;

// One line of a module's import table: the module attribute `name` is
// `target`, a dotted module ("zimra.__internal.utils.log") or a dotted module
// and one of its attributes ("pathlib:Path").
struct Import {
    const char *name;
    const char *target;
    Binding binding = Binding::first_use;
};

namespace detail {
// The module whose import table the module's __getattr__ and __dir__ serve:
// this module as sys.modules holds it, unless sys.modules holds a stand-in
// without a table (a test's), which may hand what it lacks back to the
// module itself.
inline py::module_ table_owner() {
    py::module_ module = this_module();
    if (!py::dict(module.attr("__dict__")).contains("__imports__") && module_object != nullptr) {
        return py::reinterpret_borrow<py::module_>(module_object);
    }
    return module;
}

// `import dotted` or `from dotted import attribute`, as the target says. A
// missing attribute may be a submodule not imported yet, as for `from`.
inline py::object resolve_import(const std::string &target) {
    auto colon = target.find(':');
    if (colon == std::string::npos) {
        return py::module_::import(target.c_str());
    }
    std::string dotted = target.substr(0, colon);
    std::string attribute = target.substr(colon + 1);
    py::module_ module = py::module_::import(dotted.c_str());
    if (py::hasattr(module, attribute.c_str())) {
        return module.attr(attribute.c_str());
    }
    std::string submodule = dotted + "." + attribute;
    PyObject *found = PyImport_ImportModule(submodule.c_str());
    if (found != nullptr) {
        return py::reinterpret_steal<py::object>(found);
    }
    if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
        throw py::error_already_set();
    }
    PyErr_Clear();
    std::string text = "cannot import name '" + attribute + "' from '" + dotted + "'";
    PyErr_SetString(PyExc_ImportError, text.c_str());
    throw py::error_already_set();
}

// Binds table entry `name` of `module` into its namespace and returns it. A
// failed import says which module wanted the name. One that took a Ctrl-C
// raises it, whether it failed for it or went on (see interrupts.hpp).
inline py::object bind_import(py::module_ module, py::str name, py::str target, bool store = true) {
    unsigned long mark = interrupts_so_far();
    try {
        py::object value = resolve_import(target.cast<std::string>());
        if (interrupted_since(mark)) {
            raise_new(PyExc_KeyboardInterrupt);
        }
        if (store) {
            module.attr(name) = value;
        }
        return value;
    } catch (py::error_already_set &err) {
        if (is_ordinary(err) && interrupted_since(mark)) {
            raise_with_context(PyExc_KeyboardInterrupt, exception_of(err));
        }
        if (err.matches(PyExc_ImportError)) {
            py::str note = py::str("needed by {} as '{}' (imported from '{}' on first use)")
                               .format(module.attr("__name__"), name, target);
            err.value().attr("add_note")(note);
        }
        throw;
    }
}
} // namespace detail

// Declares the module's imports. Each name becomes a module attribute bound
// on first use by the module's __getattr__ (PEP 562), which imports the
// target, stores it in the module namespace and returns it; later lookups
// find it there without coming back. zrt::global(name) therefore works the
// same for bound and unbound names, and a value a test sets (monkeypatch)
// is found first and wins over the table. `__dir__` lists the table's names;
// `__imports__` maps each name to its target and `__eager_imports__` holds
// the eager ones and `__every_use_imports__` those never stored, for tests
// that check who imports what.
inline void imports(py::module_ &m, std::initializer_list<Import> table) {
    py::dict namespace_ = m.attr("__dict__");
    bool first = !namespace_.contains("__imports__");
    // A second table extends the first one: a module whose import-time
    // effect has to come between two eager imports splits its table there.
    py::dict targets = first ? py::dict() : py::dict(namespace_["__imports__"]);
    py::set eager_names = first ? py::set() : py::set(namespace_["__eager_imports__"]);
    py::set every_use_names = first ? py::set() : py::set(namespace_["__every_use_imports__"]);
    for (const Import &line : table) {
        py::str name(line.name);
        if (targets.contains(name)) {
            throw py::import_error(std::string("import table names '") + line.name + "' twice");
        }
        targets[name] = py::str(line.target);
        if (line.binding == Binding::eager) {
            eager_names.add(name);
        } else if (line.binding == Binding::every_use) {
            every_use_names.add(name);
        }
    }
    m.attr("__imports__") = targets;
    m.attr("__eager_imports__") = py::frozenset(eager_names);
    m.attr("__every_use_imports__") = py::frozenset(every_use_names);
    if (first) {
        // Both read the table from the module as this_module() finds it, so
        // that they hold no reference to it.
        m.def("__getattr__", [](py::str name) -> py::object {
            py::module_ module = detail::table_owner();
            py::dict namespace_ = module.attr("__dict__");
            py::dict targets = namespace_["__imports__"];
            if (!targets.contains(name)) {
                // The interpreter's own message for a missing attribute.
                std::string text = "module '" + py::str(module.attr("__name__")).cast<std::string>() +
                                   "' has no attribute '" + name.cast<std::string>() + "'";
                PyErr_SetObject(PyExc_AttributeError, py::str(text).ptr());
                throw py::error_already_set();
            }
            bool store = !namespace_["__every_use_imports__"].contains(name);
            return detail::bind_import(module, name, targets[name], store);
        });
        m.def("__dir__", []() {
            py::dict namespace_ = detail::table_owner().attr("__dict__");
            py::set names;
            for (auto item : namespace_) {
                names.add(item.first);
            }
            for (auto item : py::dict(namespace_["__imports__"])) {
                names.add(item.first);
            }
            return py::module_::import("builtins").attr("sorted")(names);
        });
    }
    for (const Import &line : table) {
        if (line.binding == Binding::eager) {
            detail::bind_import(m, py::str(line.name), py::str(line.target));
        }
    }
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
