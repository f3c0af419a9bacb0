// Starting an algorithm container, with the requested runtime first and once
// more without it when the engine cannot start it that way (a machine
// without the GPU runtime still runs the algorithm, on its CPU).
#include <zimra_runtime/errors.hpp>
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/python.hpp>

#include "container.hpp"

namespace zimra_container {
namespace {

// What to start: the algorithm's name as it stands when the engine resolves
// it (its "latest" image, or the tag the name carries), else, by id, the
// first image of that repository the engine lists: an algorithm installed
// under another tag only still runs.
py::object image_to_start(py::object images, py::str image_name) {
    py::str wanted = image_name + py::str(":latest");
    py::object found = images.attr("list")(py::arg("name") = image_name);
    for (py::handle candidate : found) {
        for (py::handle tag : candidate.attr("tags")) {
            if (tag.equal(wanted) || tag.equal(image_name)) {
                return image_name;
            }
        }
    }
    if (py::len(found) == 0) {
        return image_name; // gone since the existence test: let the engine say so
    }
    return found[py::int_(0)].attr("id");
}

// One start: create the container and start it. This is the client
// library's run without its two surprises: it pulls from a registry an
// image the engine lacks, and it keeps no hold of a container that was
// created but failed to start. Such a container (or, attached, one that did
// not end well) is removed here, so a failed attempt leaves nothing behind;
// the attempt's own error is what the caller sees.
py::object start_once(py::object containers, py::object image_ref, py::dict options, bool detach) {
    py::object container = containers.attr("create")(image_ref, **options);
    try {
        container.attr("start")();
        if (detach) {
            return container;
        }
        // Attached, as the client library's run: wait for the end and hand
        // back what the container printed.
        py::object status = container.attr("wait")()["StatusCode"];
        if (!status.equal(py::int_(0))) {
            py::object errors = zrt::global("docker_errors");
            py::object output = container.attr("logs")(py::arg("stdout") = false,
                                                       py::arg("stderr") = true);
            zrt::raise_with_context(errors.attr("ContainerError"), py::handle(), container, status,
                                    py::none(), image_ref, output);
        }
        return container.attr("logs")(py::arg("stdout") = true, py::arg("stderr") = false);
    } catch (...) {
        py::object failure = zrt::current_exception_as_python();
        try {
            container.attr("remove")(py::arg("force") = true);
        } catch (py::error_already_set &) {
            // The attempt's own error matters more than a failed clean-up.
        }
        zrt::raise(failure);
    }
}

py::tuple run_algorithm(py::object algorithm_name, py::object ports, py::object runtime,
                        py::object volumes, py::object detach) {
    py::str image_name = py::str("zimra/") + py::str(algorithm_name);
    if (!zrt::truthy(zrt::global("image").attr("exists")(image_name))) {
        zrt::raise_with_context(zrt::global("exceptions").attr("DockerImageNotFound"), py::handle(),
                                py::str("docker image ") + image_name + py::str(" not found"));
    }
    py::object engine = zrt::global("client").attr("get")();
    py::object containers = engine.attr("containers");
    py::object image_ref = image_to_start(engine.attr("images"), image_name);
    bool detached = zrt::truthy(detach);

    py::dict options;
    options["ports"] = ports;
    options["runtime"] = runtime;
    options["volumes"] = volumes;
    options["ipc_mode"] = "host";
    options["detach"] = detach;
    try {
        return py::make_tuple(start_once(containers, image_ref, options, detached), true);
    } catch (py::error_already_set &err) {
        // Only the engine's refusals lead to the second start; Ctrl-C stops.
        if (!zrt::is_ordinary(err)) {
            throw;
        }
    }
    PyDict_DelItemString(options.ptr(), "runtime");
    return py::make_tuple(start_once(containers, image_ref, options, detached), false);
}

} // namespace

void register_running(py::module_ &m) {
    m.def("run_algorithm", &run_algorithm, py::arg("algorithm_name"), py::arg("ports"),
          py::arg("runtime"), py::arg("volumes"), py::arg("detach") = true);
}

} // namespace zimra_container
