// zimra.__internal.utils.docker.image: algorithm images on the local container
// engine, recognised by the "zimra/" repository prefix, and their loading
// from image archives.
#include <zimra_runtime/runtime.hpp>

#include "image.hpp"

ZIMRA_MODULE(image, m) {
    m.attr("client") = zrt::import("zimra.__internal.utils.docker.client");
    m.attr("exceptions") = zrt::import("zimra.__internal.utils.docker.exceptions");
    m.attr("log") = zrt::import("zimra.__internal.utils.log");
    m.attr("asyncio") = zrt::import("asyncio");
    m.attr("ALGORITHM_IMAGE_PREFIX") = "zimra/";

    zimra_image::register_images(m);
    zimra_image::register_loading(m);
}
