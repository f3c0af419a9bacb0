// zimra.__internal.utils.io.info: questions about paths on the local file system.
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/module.hpp>

#include "queries.hpp"

ZIMRA_MODULE(info, m) {
    zrt::imports(m, {
        {"imagesize", "imagesize"},
        {"os", "os"},
    });
    zimra_io_info::register_queries(m);
}
