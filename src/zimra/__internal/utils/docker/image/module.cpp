// zimra.__internal.utils.docker.image: algorithm images on the local container
// engine, recognised by the "zimra/" repository prefix, and their loading
// from image archives.
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/module.hpp>

#include "image.hpp"

ZIMRA_MODULE(image, m) {
    zrt::imports(m, {
        {"client", "zimra.__internal.utils.docker.client"},
        {"exceptions", "zimra.__internal.utils.docker.exceptions"},
        {"log", "zimra.__internal.utils.log"},
        {"asyncio", "asyncio"},
    });
    m.attr("ALGORITHM_IMAGE_PREFIX") = "zimra/";

    zimra_image::register_images(m);
    zimra_image::register_loading(m);
}
