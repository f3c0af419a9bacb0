/*
 * Stores one record per saved algorithm name, with its field names and label format, through the
 * shared database session. Saving and deleting both find the current record with the module-level
 * get and commit their changes themselves, so callers have no commit to make.
 */
#include "store.hpp"

#include <zimra_runtime/lookup.hpp>

namespace py = pybind11;
using namespace py::literals;

namespace zimra_algorithms {
namespace {

py::object get(py::object name) {
    return zrt::global("session")
        .attr("query")(zrt::global("Algorithm"))
        .attr("filter_by")("name"_a = name)
        .attr("one_or_none")();
}

void save(py::object name, py::object field_name, py::object subfield_name,
          py::object label_format) {
    py::object session = zrt::global("session");
    // Looked up by name on the module, so a replaced get also decides what is overwritten.
    py::object existing = zrt::global("get")(name);
    // Saving replaces: the old record goes in its own commit first.
    if (!existing.is_none()) {
        session.attr("delete")(existing);
        session.attr("commit")();
    }
    py::object algorithm =
        zrt::global("Algorithm")("name"_a = name, "field_name"_a = field_name,
                                 "subfield_name"_a = subfield_name, "label_format"_a = label_format);
    session.attr("add")(algorithm);
    session.attr("commit")();
}

// The underscore is needed because delete is a C++ keyword; register_store binds it to Python as
// plain "delete".
void delete_(py::object name) {
    py::object session = zrt::global("session");
    session.attr("delete")(zrt::global("get")(name));
    session.attr("commit")();
}

} // namespace

void register_store(py::module_ &m) {
    m.def("get", &get, py::arg("name"));
    m.def("save", &save, py::arg("name"), py::arg("field_name"), py::arg("subfield_name"),
          py::arg("label_format"));
    m.def("delete", &delete_, py::arg("name"));
}

} // namespace zimra_algorithms
