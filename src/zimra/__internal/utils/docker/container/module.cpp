// zimra.__internal.utils.docker.container: running, listing and killing
// algorithm containers on the local container engine.
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/module.hpp>

#include "container.hpp"

// All three groups must be registered on the same module: kill_algorithm finds get, and
// kill_all_algorithms finds the listing, by name when called. The order of registration does not
// matter for that.
ZIMRA_MODULE(container, m) {
    zrt::imports(m, {
        {"client", "zimra.__internal.utils.docker.client"},
        {"image", "zimra.__internal.utils.docker.image"},
        {"exceptions", "zimra.__internal.utils.docker.exceptions"},
        {"log", "zimra.__internal.utils.log"},
        {"docker_errors", "docker.errors"},
    });

    zimra_container::register_listing(m);
    zimra_container::register_killing(m);
    zimra_container::register_running(m);
}
