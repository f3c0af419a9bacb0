// Classes that behave as plain Python classes: created by calling the
// metaclass like a `class` statement would, so they can subclass Python bases
// (the companion API classes), take free attributes, and keep "private"
// members under their mangled names (`self.__name` is `_Class__name`).
// Methods are C++ functions bound as instance methods.
#pragma once

#include <pybind11/pybind11.h>

#include "arguments.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zrt {
namespace py = pybind11;

// The attribute name Python gives `__member` inside class `cls`.
inline std::string mangle(const char *cls, const char *member) {
    std::string owner = cls;
    owner.erase(0, owner.find_first_not_of('_'));
    return "_" + owner + member;
}

// self.__member as written inside the class `cls`.
inline py::object private_attr(py::handle self, const char *cls, const char *member) {
    return self.attr(mangle(cls, member).c_str());
}

inline void set_private_attr(py::handle self, const char *cls, const char *member,
                             py::handle value) {
    py::setattr(self, mangle(cls, member).c_str(), value);
}

class PyClass {
public:
    // A class `name` in module `m` with the given bases (object when empty).
    PyClass(py::module_ &m, const char *name, py::tuple bases = py::tuple(),
            const char *doc = nullptr)
        : name_(name) {
        if (bases.empty()) {
            bases = py::make_tuple(py::reinterpret_borrow<py::object>(
                reinterpret_cast<PyObject *>(&PyBaseObject_Type)));
        }
        py::dict ns;
        ns["__module__"] = m.attr("__name__");
        ns["__qualname__"] = name;
        if (doc != nullptr) {
            ns["__doc__"] = doc;
        }
        py::object type_ = py::reinterpret_borrow<py::object>(
            reinterpret_cast<PyObject *>(&PyType_Type));
        cls_ = type_(name, bases, ns);
        m.attr(name) = cls_;
    }

    // An instance method; the C++ callable takes `py::object self` first.
    template <typename F, typename... Extra>
    PyClass &def(const char *name, F &&f, const Extra &...extra) {
        py::cpp_function fn(std::forward<F>(f), py::name(function_name(name)), py::is_method(cls_),
                            extra...);
        py::setattr(cls_, name, fn);
        return *this;
    }

    // A method written `__name` in the class body.
    template <typename F, typename... Extra>
    PyClass &def_private(const char *member, F &&f, const Extra &...extra) {
        std::string mangled = mangle(name_.c_str(), member);
        py::cpp_function fn(std::forward<F>(f), py::name(mangled.c_str()), py::is_method(cls_),
                            extra...);
        py::setattr(cls_, mangled.c_str(), fn);
        return *this;
    }

    template <typename F, typename... Extra>
    PyClass &def_static(const char *name, F &&f, const Extra &...extra) {
        py::cpp_function fn(std::forward<F>(f), py::name(name), py::scope(cls_), extra...);
        py::setattr(cls_, name, py::staticmethod(fn));
        return *this;
    }

    // A read-only or read-write property from C++ getter (and setter).
    template <typename Get>
    PyClass &def_property(const char *name, Get &&get) {
        py::cpp_function fget(std::forward<Get>(get), py::name(name));
        py::object property = py::module_::import("builtins").attr("property");
        py::setattr(cls_, name, property(fget));
        return *this;
    }
    template <typename Get, typename Set>
    PyClass &def_property(const char *name, Get &&get, Set &&set) {
        py::cpp_function fget(std::forward<Get>(get), py::name(name));
        py::cpp_function fset(std::forward<Set>(set), py::name(name));
        py::object property = py::module_::import("builtins").attr("property");
        py::setattr(cls_, name, property(fget, fset));
        return *this;
    }

    // An `__init__` that only stores its arguments, in order, as attributes of
    // the same names: `def __init__(self, a, b=default): self.a = a; ...`.
    PyClass &def_fields(std::vector<Parameter> fields) {
        std::string function = name_ + ".__init__";
        // The signature the arguments are bound to, for help() and the type
        // stubs, which otherwise see only (*args, **kwargs).
        std::string doc = "__init__(self";
        for (const Parameter &field : fields) {
            doc += std::string(", ") + field.name;
            if (field.default_value) {
                doc += "=" + py::repr(field.default_value).cast<std::string>();
            }
        }
        doc += ")";
        py::cpp_function init(
            [fields, function](py::object self, py::args args, py::kwargs kwargs) {
                auto bound = bind_arguments(function, fields, args, kwargs, 1);
                for (std::size_t i = 0; i < fields.size(); ++i) {
                    py::setattr(self, fields[i].name, bound[i]);
                }
            },
            py::name("init"), py::is_method(cls_), py::doc(doc.c_str()));
        py::setattr(cls_, "__init__", init);
        return *this;
    }

    // A class attribute.
    PyClass &attr(const char *name, py::handle value) {
        py::setattr(cls_, name, value);
        return *this;
    }

    const py::object &type() const { return cls_; }
    const std::string &name() const { return name_; }

private:
    // pybind11 treats functions named __init__/__setstate__ as constructors
    // of its own instances; ours are plain Python objects.
    static const char *function_name(const char *name) {
        std::string_view n = name;
        if (n == "__init__") {
            return "init";
        }
        if (n == "__setstate__") {
            return "setstate";
        }
        return name;
    }

    std::string name_;
    py::object cls_;
};

} // namespace zrt
