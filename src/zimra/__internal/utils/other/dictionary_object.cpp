// Argument records arrive as dictionaries; wrapping one lets the dataset code
// read entries as attributes. The entries are copied once, so the record and
// the wrapper never change each other afterwards.
#include "dictionary_object.hpp"

#include <zimra_runtime/pyclass.hpp>

namespace zimra_other {
namespace py = pybind11;

void register_dictionary_object(py::module_ &m) {
    zrt::PyClass cls(m, "DictionaryObject");
    cls.def(
        "__init__",
        [](py::object self, py::object data) {
            // The host's own update: pairs are accepted too, and a bad
            // argument fails with the host's error.
            self.attr("__dict__").attr("update")(data);
        },
        py::arg("data"));
}

} // namespace zimra_other
