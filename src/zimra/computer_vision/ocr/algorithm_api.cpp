// OCRAPI: the base class of OCR algorithms installed in the system folder,
// which resolves their version, weights, dataset, training and code folders.
#include <zimra_runtime/errors.hpp>
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/pyclass.hpp>
#include <zimra_runtime/python.hpp>
#include <zimra_runtime/system_tree.hpp>

#include <string>
#include <vector>

#include "ocr.hpp"

namespace zimra_ocr {
namespace {

using namespace pybind11::literals;

// system.join_paths over the system folder (read anew) and `components`.
py::object system_path(std::initializer_list<py::object> components) {
    // The system folder goes first, then the components in the order given, and the list is
    // unpacked into positional arguments of join_paths. Plain strings are wrapped in py::str by
    // the callers because the braces hold Python objects.
    py::list parts;
    parts.append(zrt::global("config").attr("get_system_folder_path")());
    for (const py::object &component : components) {
        parts.append(component);
    }
    return zrt::global("system").attr("join_paths")(*parts);
}

bool folder_exists(const py::object &path) {
    return zrt::truthy(zrt::global("io_info").attr("folder_exists")(path));
}

// `name` is looked up in the exceptions module only when the error is raised. Being noreturn
// matters to get_weights_path, whose default case ends here and so never goes on with an unset
// dataset name.
[[noreturn]] void raise_folder_error(const char *name, const std::string &message) {
    py::object error = zrt::global("exceptions").attr(name);
    zrt::raise_new(error, py::str(message));
}

std::string text(py::handle value) { return py::str(value).cast<std::string>(); }

py::object set_version(py::object self, py::object version, py::object check_existance) {
    // Both attributes are written before the folder check, so after AlgorithmVersionNotFound the
    // object already names the new version. get_weights_path and get_training_path build on
    // version_path, so calling this again redirects them too.
    self.attr("version") = version;
    self.attr("version_path") =
        system_path({self.attr("field_name"), self.attr("subfield_name"), py::str("algorithms"),
                     self.attr("algorithm_name"), py::str("versions"), version});
    // Only the existence test is optional; the path is computed either way, which lets the
    // constructor accept a version whose folder isn't there yet.
    if (zrt::truthy(check_existance) && !folder_exists(self.attr("version_path"))) {
        raise_folder_error("AlgorithmVersionNotFound",
                           "no version named " + text(self.attr("version")) + " found for " +
                               text(self.attr("algorithm_name")));
    }
    return py::none();
}

// A weights tag is dataset[:experiment[:weights version]]; the weights
// folder ends with the weights version, and so does the file inside it.
py::object get_weights_path(py::object self, py::object weights) {
    // "invoices:run1:v3" splits into three parts, "invoices" into one. Splitting a string on a
    // separator gives at least one part, so the default case below is met by tags with four parts
    // or more, such as "a:b:c:d".
    py::list parts = weights.attr("split")(":");
    py::object dataset_name;
    py::object experiment_name = py::str("default");
    py::object weights_version_name = py::str("best");
    // Each case fills the rightmost name it has and falls through to those on its left; names the
    // tag leaves out keep the defaults set above. An empty part counts as given: "invoices::v3"
    // has an empty experiment, not "default".
    switch (py::len(parts)) {
    case 3:
        weights_version_name = parts[2];
        [[fallthrough]];
    case 2:
        experiment_name = parts[1];
        [[fallthrough]];
    case 1:
        dataset_name = parts[0];
        break;
    default:
        raise_folder_error("BadWeightsTagFormat", "bad weights format " + text(weights));
    }
    // For the tag "invoices:run1" the components after version_path are training, invoices, run1
    // and best, and the returned path then adds best once more for the file.
    py::object weights_folder =
        system_path({self.attr("version_path"), py::str("training"), dataset_name,
                     experiment_name, weights_version_name});
    // The check covers the folder only. The file path returned below is not tested, so a caller
    // can still find the file absent.
    if (!folder_exists(weights_folder)) {
        raise_folder_error("WeightsNotFound", "no weights with tag " + text(weights) +
                                                  " found for " +
                                                  text(self.attr("algorithm_name")));
    }
    return zrt::global("system").attr("join_paths")(weights_folder, weights_version_name);
}

py::object get_dataset_path(py::object self, py::object dataset, py::object label_format) {
    // The system folder is asked for at each call, so a changed setting takes effect without a new
    // object. Unlike weights, datasets don't depend on version_path: every version of an algorithm
    // shares them.
    py::object folder = zrt::dataset_folder(zrt::global("config").attr("get_system_folder_path")(),
                                            self.attr("field_name"), self.attr("subfield_name"), dataset,
                                            label_format);
    if (!folder_exists(folder)) {
        raise_folder_error("DatasetNotFound", "no folder found for " + text(dataset) + " dataset");
    }
    return folder;
}

} // namespace

void register_algorithm_api(py::module_ &m) {
    zrt::PyClass cls(m, "OCRAPI", py::make_tuple(zrt::global("ComputerVisionAPI")),
                     "Base of OCR algorithms: their identity and folders.");
    // Kept for the constructor, which needs the class itself for super, and for the abstract
    // method update at the end.
    py::object ocr_api = cls.type();
    cls.def(
        "__init__",
        [ocr_api](py::object self, py::object algorithm_name, py::object version) {
            // A C++ function has no class cell for the short form of super, so the class and the
            // instance are passed explicitly. The base gets the name as the caller wrote it,
            // before it is normalised below.
            zrt::lookup("builtins", "super")(ocr_api, self).attr("__init__")(algorithm_name);
            self.attr("subfield_name") = "ocr";
            // The normalised name is the one used in folder paths: "My Reader" becomes
            // "my-reader".
            self.attr("algorithm_name") =
                algorithm_name.attr("lower")().attr("replace")(" ", "-");
            // This comes last because set_version reads field_name, subfield_name and
            // algorithm_name to build the path. It is called through the instance, so a subclass
            // that overrides it gets its own version run during construction.
            self.attr("set_version")(version, "check_existance"_a = false);
        },
        "algorithm_name"_a, "version"_a = "default");
    // Called directly, the check is on by default, the opposite of what the constructor asks for.
    cls.def("set_version", &set_version, "version"_a, "check_existance"_a = true);
    cls.def("get_weights_path", &get_weights_path, "weights"_a);
    // The label format's default is the setting at import time.
    cls.def("get_dataset_path", &get_dataset_path, "dataset"_a,
            "label_format"_a = zrt::global("config").attr("dataset_format_path_name"));
    cls.def(
        "get_training_path",
        [](py::object self, py::object dataset) {
            // The path is returned without an existence check, unlike those for weights and
            // datasets, so it can name a training folder still to be created.
            return system_path({self.attr("version_path"), py::str("training"), dataset});
        },
        "dataset"_a);
    cls.def("get_code_path", [](py::object self) {
        // No version in this path: the code folder sits beside the versions folder and is common
        // to them all.
        return system_path({self.attr("field_name"), self.attr("subfield_name"),
                            py::str("algorithms"), self.attr("algorithm_name"),
                            zrt::global("config").attr("algorithm_code_folder_name")});
    });
    // Concrete algorithms implement read; the base one does nothing.
    py::object read = zrt::lookup("builtins", "eval")("lambda self, image: None");
    // A lambda would otherwise show up as "<lambda>" in tracebacks and help.
    read.attr("__name__") = "read";
    read.attr("__qualname__") = "OCRAPI.read";
    read.attr("__module__") = m.attr("__name__");
    cls.attr("read", zrt::global("abstractmethod")(read));
    // Python works out a class's abstract methods when the class is created, and read was attached
    // after that. Without this refresh, which must follow the assignment, an ABC would not count
    // read as abstract and would let the base be instantiated.
    zrt::lookup("abc", "update_abstractmethods")(ocr_api);
}

} // namespace zimra_ocr
