/*
 * Defines the Python record classes for an algorithm, its container, code and weights, and its
 * inference report. Three of them can also work out folders on disk: the name fields are checked
 * first, then joined below the configured system folder. The path helpers take the record as a
 * plain Python object and read its attributes by name, so classes with different fields can share
 * them.
 */
#include "records.hpp"

#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/pyclass.hpp>
#include <zimra_runtime/system_tree.hpp>

#include <initializer_list>

namespace py = pybind11;

namespace zimra_models {
namespace {

// Installers write below these paths and removals delete them, so a name
// that would point outside its own folder is refused before a path is made,
// by the check every path-building caller shares.
void require_folder_name(py::handle self, const char *attribute) {
    py::object value = self.attr(attribute);
    if (!py::isinstance<py::str>(value)) {
        return; // the path join reports components that are not texts
    }
    // Called for its refusal alone: the returned value is not used, and the paths are built from
    // the attribute itself.
    zrt::global("config").attr("folder_name")(value, attribute);
}

// Packs the components into a tuple that is spread into separate positional arguments, since their
// number varies by caller.
py::object join_paths(std::initializer_list<py::object> components) {
    py::tuple args(components.size());
    size_t index = 0;
    for (const py::object &component : components) {
        args[index++] = component;
    }
    return zrt::global("system").attr("join_paths")(*args);
}

// Read from the configuration on each call, so no path is cached in a record.
py::object system_folder_path() { return zrt::global("config").attr("system_folder_path"); }

// The algorithm folder of a record that names it by `name_attribute`.
py::object installation_path(py::object self, const char *name_attribute) {
    // All three names are checked before anything is joined. Field "f", subfield "s" and name "x"
    // then give the system folder followed by f, s, algorithms and x.
    for (const char *attribute : {"field_path_name", "subfield_path_name", name_attribute}) {
        require_folder_name(self, attribute);
    }
    return join_paths({system_folder_path(), self.attr("field_path_name"),
                       self.attr("subfield_path_name"), py::str("algorithms"),
                       self.attr(name_attribute)});
}

// Only the two names that go into the dataset path are checked, so the algorithm's own name plays
// no part here.
py::object subfield_datasets_path(py::object self) {
    for (const char *attribute : {"field_path_name", "subfield_path_name"}) {
        require_folder_name(self, attribute);
    }
    return zrt::dataset_folder(system_folder_path(), self.attr("field_path_name"), self.attr("subfield_path_name"));
}

// This record keeps its folder name in path_name, while the container and code records use
// algorithm_name; each passes its own attribute to the shared helper.
void register_algorithm(py::module_ &m) {
    zrt::PyClass cls(m, "Algorithm");
    cls.def_fields({{"field_path_name"}, {"subfield_path_name"}, {"path_name"}, {"label_format"}});
    cls.def("get_installation_path",
            [](py::object self) { return installation_path(self, "path_name"); });
}

void register_container_data(py::module_ &m) {
    zrt::PyClass cls(m, "AlgorithmContainerData");
    cls.def_fields({{"algorithm_name"}, {"image_file_url"}, {"image_name"}, {"image_size"},
                    {"field_path_name"}, {"subfield_path_name"}, {"label_format"}});
    cls.def("get_installation_path",
            [](py::object self) { return installation_path(self, "algorithm_name"); });
    cls.def("get_subfield_datasets_path", &subfield_datasets_path);
}

void register_code_data(py::module_ &m) {
    zrt::PyClass cls(m, "AlgorithmCodeData");
    cls.def_fields({{"algorithm_name"}, {"field_path_name"}, {"subfield_path_name"},
                    {"label_format"}, {"code_zip_url"}});
    cls.def("get_installation_path",
            [](py::object self) { return installation_path(self, "algorithm_name"); });
    cls.def("get_subfield_datasets_path", &subfield_datasets_path);
}

void register_weight_data(py::module_ &m) {
    zrt::PyClass cls(m, "AlgorithmWeightData");
    // Only tag has a default here; the other fields are declared without one.
    cls.def_fields({{"algorithm_name"}, {"dataset_name"}, {"classes"}, {"size"}, {"file_url"},
                    {"tag", py::str("default")}});
}

void register_inference_report(py::module_ &m) {
    zrt::PyClass cls(m, "AlgorithmInferenceReport");
    cls.def_fields({{"algorithm"}, {"input_type"}, {"count"}, {"fps"}, {"filename"}});
    cls.def(
        "add_count",
        [](py::object self, py::object count) {
            py::object current = self.attr("count");
            // Behaves like Python's += on the attribute: a count of 2 plus 3 becomes 5, and
            // operands that cannot be added raise Python's own error.
            PyObject *sum = PyNumber_InPlaceAdd(current.ptr(), count.ptr());
            if (sum == nullptr) {
                throw py::error_already_set();
            }
            // The result must be stored back, because adding to an int makes a new object instead
            // of changing the old one.
            self.attr("count") = py::reinterpret_steal<py::object>(sum);
        },
        py::arg("count"));
}

} // namespace

// Adding a record class takes a function like those above and a call here.
void register_records(py::module_ &m) {
    register_algorithm(m);
    register_container_data(m);
    register_code_data(m);
    register_weight_data(m);
    register_inference_report(m);
}

} // namespace zimra_models
