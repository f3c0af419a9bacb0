// The running containers, and the algorithm containers among them.
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/python.hpp>

#include "container.hpp"

namespace zimra_container {
namespace {

// The client is requested on each call, so no engine connection is held in this code.
py::object engine_containers() { return zrt::global("client").attr("get")().attr("containers"); }

// Without further arguments the engine's list holds running containers only; stopped ones do not
// appear.
py::object get_all() { return engine_containers().attr("list")(); }

// Despite the parameter's name, the value is looked up among containers, so it has to be a
// container's ID or name.
py::object get(py::object image_id_or_name) {
    return engine_containers().attr("get")(image_id_or_name);
}

// Builds one dict per algorithm container: one started from "zimra/alpha:latest" gives its short
// ID as "id" and "alpha" as "name". kill_all_algorithms relies on the "id" key.
py::list get_all_algorithms_running() {
    py::object image = zrt::global("image");
    py::list running;
    for (py::handle container : zrt::global("get_all")()) {
        py::object short_id = container.attr("short_id");
        py::object image_name = image.attr("get_name")(container.attr("image"));
        if (zrt::truthy(image.attr("is_an_algorithm")(image_name))) {
            py::dict algorithm;
            algorithm["id"] = short_id;
            algorithm["name"] = image.attr("get_algorithm_name")(image_name);
            running.append(algorithm);
        }
    }
    return running;
}

} // namespace

void register_listing(py::module_ &m) {
    m.def("get_all", &get_all);
    m.def("get", &get, py::arg("image_id_or_name"));
    m.def("get_all_algorithms_running", &get_all_algorithms_running);
}

} // namespace zimra_container
