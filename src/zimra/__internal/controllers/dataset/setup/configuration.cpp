// The two forms of "configuration.yaml" that describe a translated dataset to
// an algorithm's training code, and the flow-style list type they use.
#include "setup.hpp"

#include <pybind11/eval.h>

#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/pyclass.hpp>
#include <zimra_runtime/python.hpp>

namespace zimra_dataset_setup {

namespace {

// The classes that are not superclasses, in manifest order: their position
// is the class number that the label files carry.
py::list numbered_classes(py::handle manifest) {
    py::list classes;
    for (py::handle entry : manifest[py::str("classes")]) {
        if (zrt::truthy(entry[py::str("is_superclass")])) {
            continue;
        }
        classes.append(entry);
    }
    return classes;
}

void create_configuration_file(py::object manifest, py::object dataset_name,
                               py::object target_dataset_path) {
    py::list classes;
    for (py::handle entry : numbered_classes(manifest)) {
        py::dict item;
        item["name"] = entry[py::str("name")];
        item["color"] = entry[py::str("color")];
        classes.append(item);
    }
    py::dict configuration;
    configuration["name"] = dataset_name;
    configuration["train"] = "train/images";
    configuration["val"] = "valid/images";
    configuration["test"] = "test/images";
    configuration["nc"] = py::len(classes);
    configuration["classes"] = classes;

    py::object path = zrt::global("system").attr("join_paths")(target_dataset_path, "configuration.yaml");
    py::object io_operations = zrt::global("io_operations");
    if (zrt::truthy(zrt::global("io_info").attr("file_exists")(path))) {
        io_operations.attr("remove_file")(path);
    }
    io_operations.attr("save_data_to_yaml_file")(path, configuration);
}

py::object flow_list_rep(py::object dumper, py::object data) {
    return dumper.attr("represent_sequence")("tag:yaml.org,2002:seq", data,
                                             py::arg("flow_style") = true);
}

void create_yolov8_configuration_file(py::object manifest, py::object dataset_name,
                                      py::object target_dataset_path, py::object kpt_shape,
                                      py::object flip_idx) {
    py::dict names;
    long number = 0;
    for (py::handle entry : numbered_classes(manifest)) {
        names[py::int_(number++)] = entry[py::str("name")];
    }
    py::object flow_list = zrt::global("FlowList");
    py::dict configuration;
    configuration["path"] = dataset_name;
    configuration["train"] = "images/train";
    configuration["val"] = "images/val";
    configuration["test"] = "images/test";
    configuration["kpt_shape"] = flow_list(kpt_shape);
    configuration["flip_idx"] = flow_list(flip_idx);
    configuration["names"] = names;

    py::object path = zrt::global("system").attr("join_paths")(target_dataset_path, "configuration.yaml");
    py::object os = zrt::global("os");
    if (zrt::truthy(os.attr("path").attr("exists")(path))) {
        os.attr("remove")(path);
    }
    py::object file = zrt::import("builtins").attr("open")(path, "w");
    try {
        zrt::global("yaml").attr("dump")(configuration, file, py::arg("default_flow_style") = false);
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
}

// A finder at the head of sys.meta_path sees the first import of PyYAML,
// whoever makes it, lets the usual finders find the module and adds the
// representer once the module has run, before the importer gets it. Python
// steps only: PyYAML may come in on a worker's daemon thread.
constexpr const char *representer_steps = R"(
import sys

class AfterImport:
    def __init__(self, loader, then):
        self.loader = loader
        self.then = then

    def create_module(self, spec):
        return self.loader.create_module(spec)

    def exec_module(self, module):
        module.__spec__.loader = module.__loader__ = self.loader
        self.loader.exec_module(module)
        self.then(module)

class WhenImported:
    def __init__(self, name, then):
        self.name = name
        self.then = then

    def find_spec(self, fullname, path=None, target=None):
        if fullname != self.name:
            return None
        try:
            sys.meta_path.remove(self)
        except ValueError:  # seen to already
            return None
        from importlib.util import find_spec
        spec = find_spec(fullname)
        if spec is not None and spec.loader is not None:
            spec.loader = AfterImport(spec.loader, self.then)
        return spec

def register_when_yaml_comes(kind, representer):
    def register(yaml):
        yaml.add_representer(kind, representer)

    finder = WhenImported("yaml", register)
    sys.meta_path.insert(0, finder)
    if "yaml" in sys.modules:
        # Imported before the finder came: it would wait in vain.
        try:
            sys.meta_path.remove(finder)
        except ValueError:
            pass
        import yaml  # waits for an import still running on another thread
        register(yaml)
)";

void register_when_yaml_comes(py::handle kind, py::handle representer) {
    py::dict scope;
    scope["__builtins__"] = zrt::import("builtins");
    py::exec(representer_steps, scope);
    scope["register_when_yaml_comes"](kind, representer);
}

} // namespace

void register_configuration(py::module_ &m) {
    m.def("create_configuration_file", &create_configuration_file, py::arg("manifest"),
          py::arg("dataset_name"), py::arg("target_dataset_path"));

    py::object list = zrt::import("builtins").attr("list");
    zrt::PyClass flow_list(m, "FlowList", py::make_tuple(list),
                           "A list written as a flow-style YAML sequence ([a, b]).");
    m.def("flow_list_rep", &flow_list_rep, py::arg("dumper"), py::arg("data"));
    // Registered on the default dumper, process-wide: every later dump writes
    // FlowList values inline. PyYAML is not imported for it: the
    // registration waits for whoever imports PyYAML first.
    register_when_yaml_comes(flow_list.type(), m.attr("flow_list_rep"));

    m.def("create_yolov8_configuration_file", &create_yolov8_configuration_file,
          py::arg("manifest"), py::arg("dataset_name"), py::arg("target_dataset_path"),
          py::arg("kpt_shape"), py::arg("flip_idx"));
}

} // namespace zimra_dataset_setup
