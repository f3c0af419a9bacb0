// A document of the file layer's JSON reader (zfs::Json) made into the
// objects json.loads makes of the same text: None, bool, int (of any size),
// float, str (a lone escaped surrogate kept in it), list, and dict with its
// members in file order, a repeated name keeping the first one's place and
// the last one's value. Reading outside JSON is done one way: the file layer
// reads the text off the loop, this makes the objects.
#pragma once

#include <pybind11/pybind11.h>
#include <zimra_fs/json.hpp>

#include <string>
#include <string_view>
#include <unordered_map>

namespace zrt {
namespace py = pybind11;

class JsonToPython {
public:
    // The value and all inside it. A big integer past the interpreter's
    // limit on digits raises the ValueError that int() of its text raises.
    py::object value(zfs::Json::Value value) {
        using Type = zfs::Json::Type;
        switch (value.type()) {
        case Type::null:
            return py::none();
        case Type::boolean:
            return py::bool_(value.boolean());
        case Type::integer:
            return steal(PyLong_FromLongLong(value.integer()));
        case Type::unsigned_integer:
            return steal(PyLong_FromUnsignedLongLong(value.unsigned_integer()));
        case Type::big_integer:
            return steal(PyLong_FromString(std::string(value.text()).c_str(), nullptr, 10));
        case Type::real:
            return steal(PyFloat_FromDouble(value.real()));
        case Type::string:
            return text(value.text());
        case Type::array: {
            py::object list = steal(PyList_New(value.size()));
            Py_ssize_t at = 0;
            for (zfs::Json::Value element : value) {
                PyList_SET_ITEM(list.ptr(), at++, this->value(element).release().ptr());
            }
            return list;
        }
        case Type::object: {
            py::object dict = steal(PyDict_New());
            for (auto at = value.begin(); at != value.end(); ++at) {
                py::object key = name((*at).text());
                ++at;
                set_member(dict, key, this->value(*at));
            }
            return dict;
        }
        }
        return py::none();
    }

    // A member's name: one str for each name, as json.loads keeps them (the
    // "url" of a million entries is one object). The names' text must
    // outlive this converter: it is the document's.
    py::object name(std::string_view text) {
        auto found = names_.find(text);
        if (found != names_.end()) {
            return found->second;
        }
        py::object made = this->text(text);
        names_.emplace(text, made);
        return made;
    }

    // A string's text as str: the reader's UTF-8, a lone surrogate in its own
    // three bytes.
    static py::object text(std::string_view text) {
        return steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass"));
    }

    // dict[key] = value.
    static void set_member(py::handle dict, py::handle key, py::handle value) {
        if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) != 0) {
            throw py::error_already_set();
        }
    }

private:
    static py::object steal(PyObject *made) {
        if (made == nullptr) {
            throw py::error_already_set();
        }
        return py::reinterpret_steal<py::object>(made);
    }

    std::unordered_map<std::string_view, py::object> names_;
};

} // namespace zrt
