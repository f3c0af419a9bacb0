// zimra.__internal.utils.docker.container: running, listing and killing
// algorithm containers on the local container engine.
#include <zimra_runtime/runtime.hpp>

#include "container.hpp"

ZIMRA_MODULE(container, m) {
    m.attr("client") = zrt::import("zimra.__internal.utils.docker.client");
    m.attr("image") = zrt::import("zimra.__internal.utils.docker.image");
    m.attr("exceptions") = zrt::import("zimra.__internal.utils.docker.exceptions");
    m.attr("log") = zrt::import("zimra.__internal.utils.log");
    m.attr("docker_errors") = zrt::import("docker.errors");

    zimra_container::register_listing(m);
    zimra_container::register_killing(m);
    zimra_container::register_running(m);
}
