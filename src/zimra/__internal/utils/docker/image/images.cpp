// Recognising, listing, looking up and removing algorithm images. Every
// engine access asks the client module for a new client.
#include <zimra_runtime/errors.hpp>
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/python.hpp>

#include "image.hpp"

namespace zimra_image {
namespace {

py::object engine() { return zrt::global("client").attr("get")(); }

py::object exception_class(const char *name) { return zrt::global("exceptions").attr(name); }

// The engine's summaries of the images that carry `image_name` itself: that
// repository under any tag, or that exact repository tag. The engine's name
// filter also matches patterns ("zimra/*" names every algorithm), so its
// answer is narrowed to images that really hold the name; a name typed by a
// user never reaches more images than it says.
py::list images_named(py::handle image_name) {
    py::str name = py::str(image_name);
    py::str repository_tags = name + py::str(":");
    py::object found = zrt::global("client").attr("get")(py::arg("low_level") = true)
                           .attr("images")(py::arg("name") = image_name);
    py::list named;
    for (py::handle summary : found) {
        py::object tags = summary["RepoTags"];
        if (tags.is_none()) {
            continue;
        }
        for (py::handle tag : tags) {
            if (tag.equal(name) || zrt::truthy(tag.attr("startswith")(repository_tags))) {
                named.append(summary);
                break;
            }
        }
    }
    return named;
}

bool exists(py::object image_name) { return py::len(images_named(image_name)) > 0; }

py::object get_all_installed() { return engine().attr("images").attr("list")(); }

py::object get(py::object image_name) { return engine().attr("images").attr("get")(image_name); }

py::object get_name(py::object image) {
    py::object name = py::str("");
    py::object tags = image.attr("attrs")["RepoTags"];
    if (py::len(tags) > 0) {
        name = tags[py::int_(0)];
    }
    return name;
}

bool is_an_algorithm(py::object image_name) {
    int found = PySequence_Contains(image_name.ptr(), zrt::global("ALGORITHM_IMAGE_PREFIX").ptr());
    if (found < 0) {
        throw py::error_already_set();
    }
    return found != 0;
}

// "zimra/alpha:latest" -> "alpha". A name without "/" raises IndexError, as
// the split would in Python.
py::object get_algorithm_name(py::object image_name) {
    py::object repository = image_name.attr("split")("/")[py::int_(1)];
    return repository.attr("split")(":")[py::int_(0)];
}

py::list get_all_algorithms_installed() {
    py::list algorithms;
    for (py::handle image : zrt::global("get_all_installed")()) {
        py::object name = zrt::global("get_name")(image);
        if (!zrt::truthy(zrt::global("is_an_algorithm")(name))) {
            continue;
        }
        py::object algorithm = zrt::global("get_algorithm_name")(name);
        if (!algorithm.equal(py::str("base"))) {
            algorithms.append(algorithm);
        }
    }
    return algorithms;
}

void remove_algorithm(py::object algorithm_name) {
    py::str name = py::str(algorithm_name);
    try {
        py::object images = engine().attr("images");
        py::object image_name = zrt::global("ALGORITHM_IMAGE_PREFIX") + name;
        // Every image of the algorithm goes, whatever its tags: the name
        // alone does not say "latest", and an algorithm installed under
        // another tag is still installed.
        py::list found = images_named(image_name);
        if (py::len(found) == 0) {
            zrt::raise_with_context(exception_class("DockerImageNotFound"), py::handle(),
                                    name + py::str(" is not installed in your system"));
        }
        for (py::handle summary : found) {
            images.attr("remove")(summary["Id"], py::arg("force") = true);
        }
        zrt::global("log").attr("info")(name + py::str(" removed from your system"));
    } catch (...) {
        py::object caught = zrt::current_exception_as_python();
        py::object not_found = exception_class("DockerImageNotFound");
        if (PyErr_GivenExceptionMatches(caught.ptr(), not_found.ptr()) ||
            !zrt::is_ordinary(caught)) {
            zrt::raise(caught);
        }
        zrt::raise_with_context(exception_class("DockerImageRemovalError"), caught,
                                py::str("couldn't remove ") + name + py::str(" (") +
                                    py::str(caught) + py::str(")"));
    }
}

} // namespace

void register_images(py::module_ &m) {
    m.def("exists", &exists, py::arg("image_name"));
    m.def("get_all_installed", &get_all_installed);
    m.def("get_all_algorithms_installed", &get_all_algorithms_installed);
    m.def("get", &get, py::arg("image_name"));
    m.def("get_name", &get_name, py::arg("image"));
    m.def("is_an_algorithm", &is_an_algorithm, py::arg("image_name"));
    m.def("get_algorithm_name", &get_algorithm_name, py::arg("image_name"));
    m.def("remove_algorithm", &remove_algorithm, py::arg("algorithm_name"));
}

} // namespace zimra_image
