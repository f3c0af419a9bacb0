// Where the process runs (hosted notebook, cloud VM, algorithm container),
// the raw-code switch, and algorithm code folders on the module search path.
#include <zimra_fs/confine.hpp>
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/python.hpp>

#include "system.hpp"

namespace zimra_system {
namespace {

bool environment_has(const char *name) {
    return zrt::global("os").attr("environ").contains(py::str(name));
}

bool is_inside_google_colab() { return environment_has("COLAB_GPU"); }
bool is_inside_gcloud_vm() { return environment_has("GCLOUD_VM_NAME"); }
bool is_inside_container() { return environment_has("ZIMRA_ALGORITHM_CONTAINER"); }

void delete_gcloud_vm() {
    py::object environ = zrt::global("os").attr("environ");
    py::object name = environ[py::str("GCLOUD_VM_NAME")];
    py::object zone = environ[py::str("GCLOUD_VM_ZONE")];
    py::object line = py::str("gcloud --quiet compute instances delete ") + shell_quote(name) +
                      py::str(" --zone=") + shell_quote(zone);
    zrt::global("os").attr("system")(line);
}

void set_using_raw_code(py::object value) { zrt::this_module().attr("using_raw_code") = value; }

py::object is_using_raw_code() { return zrt::global("using_raw_code"); }

void load_code_path(py::object code_path) {
    zrt::global("sys").attr("path").attr("insert")(1, code_path);
    py::object os = zrt::global("os");
    py::object environ = os.attr("environ");
    py::object current = environ[py::str("PATH")];
    py::object separator = os.attr("pathsep");
    py::object extended = current + separator + code_path;
    environ[py::str("PATH")] = extended;
}

// The places a loaded module was read from: its file, or the folders of a
// package without one.
py::list module_locations(py::handle module) {
    py::list locations;
    py::object file = py::getattr(module, "__file__", py::none());
    if (!file.is_none()) {
        locations.append(file);
        return locations;
    }
    py::object package_path = py::getattr(module, "__path__", py::none());
    if (!package_path.is_none()) {
        for (py::handle folder : package_path) {
            locations.append(folder);
        }
    }
    return locations;
}

// Whether `module` was loaded from inside `folder` (links resolved on both
// sides). A module of the same name from elsewhere, such as the standard
// library's `json` when the folder also holds a json.py, belongs to others.
bool loaded_from(py::handle module, py::object folder) {
    zfs::Confinement code(zrt::fsencode(folder));
    for (py::handle location : module_locations(module)) {
        if (py::isinstance<py::str>(location) && code.keeps_inside(zrt::fsencode(location))) {
            return true;
        }
    }
    return false;
}

void unload_code_path(py::object code_path) {
    py::list search;
    search.append(code_path);
    py::list names;
    for (py::handle entry : zrt::global("pkgutil").attr("walk_packages")(search)) {
        names.append(entry[py::int_(1)]);
    }
    py::object sys = zrt::global("sys");
    for (py::handle name : names) {
        py::object modules = sys.attr("modules");
        if (!modules.contains(name)) {
            continue;
        }
        if (!loaded_from(modules[name], code_path)) {
            continue;
        }
        // Emptying the module object too releases what it holds for code
        // that still has a reference to it.
        py::list attributes = py::module_::import("builtins").attr("dir")(modules[name]);
        for (py::handle attribute : attributes) {
            py::delattr(sys.attr("modules")[name], attribute);
        }
        sys.attr("modules").attr("__delitem__")(name);
    }
    py::object path = sys.attr("path");
    if (path.contains(code_path)) {
        path.attr("remove")(code_path);
    }
}

py::object import_class(py::object module, py::object class_name) {
    py::object imported = zrt::global("importlib").attr("import_module")(module);
    return py::getattr(imported, class_name);
}

} // namespace

void register_environment(py::module_ &m) {
    m.def("is_inside_google_colab", &is_inside_google_colab);
    m.attr("using_raw_code") = py::bool_(true);
    m.def("is_inside_gcloud_vm", &is_inside_gcloud_vm);
    m.def("is_inside_container", &is_inside_container);
    m.def("delete_gcloud_vm", &delete_gcloud_vm);
    m.def("set_using_raw_code", &set_using_raw_code, py::arg("value"));
    m.def("is_using_raw_code", &is_using_raw_code);
    m.def("load_code_path", &load_code_path, py::arg("code_path"));
    m.def("unload_code_path", &unload_code_path, py::arg("code_path"));
    m.def("import_class", &import_class, py::arg("module"), py::arg("class_name"));
}

} // namespace zimra_system
