// Killing algorithm containers: stop, then forced removal, so nothing of the
// container is left on the engine.
#include <zimra_runtime/errors.hpp>
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/python.hpp>

#include "container.hpp"

namespace zimra_container {
namespace {

// Only containers started from an algorithm image are killed; an unknown ID and a container of
// some other image give the same message under different exception classes.
void kill_algorithm(py::object algorithm_id) {
    py::str id = py::str(algorithm_id);
    // Built ahead of the try because both the refusal inside it and the handler below use it.
    py::str not_found = py::str("no algorithm with ID ") + id + py::str(" was found");
    py::object exceptions = zrt::global("exceptions");
    try {
        py::object image = zrt::global("image");
        py::object container = zrt::global("get")(algorithm_id);
        py::object image_name = image.attr("get_name")(container.attr("image"));
        if (!zrt::truthy(image.attr("is_an_algorithm")(image_name))) {
            // Refuses an image whose name lacks the "zimra/" prefix before anything is stopped;
            // "zimra/alpha:latest" passes and is logged as "alpha".
            zrt::raise_with_context(exceptions.attr("DockerImageNotFound"), py::handle(), not_found);
        }
        py::object name = image.attr("get_algorithm_name")(image_name);
        zrt::global("log").attr("info")(py::str("killing ") + py::str(name) + py::str(" with ID ") +
                                        id + py::str("..."));
        container.attr("stop")();
        container.attr("remove")(py::arg("force") = true);
    } catch (py::error_already_set &err) {
        // The container may also vanish between the lookup and its removal.
        if (!zrt::error_is(err, zrt::global("docker_errors").attr("NotFound"))) {
            throw;
        }
        // The engine's own error goes along as context, so the traceback still shows which call
        // failed.
        zrt::raise_with_context(exceptions.attr("DockerContainerNotFound"), zrt::exception_of(err),
                                not_found);
    }
}

void kill_all_algorithms() {
    // The list is complete before the first kill, so removing containers does not disturb the
    // iteration.
    for (py::handle algorithm : zrt::global("get_all_algorithms_running")()) {
        zrt::global("kill_algorithm")(algorithm["id"]);
    }
}

} // namespace

void register_killing(py::module_ &m) {
    m.def("kill_algorithm", &kill_algorithm, py::arg("algorithm_id"));
    m.def("kill_all_algorithms", &kill_all_algorithms);
}

} // namespace zimra_container
