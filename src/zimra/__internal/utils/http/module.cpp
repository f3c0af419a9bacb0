// zimra.__internal.utils.http: platform requests and file downloads.
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/module.hpp>

#include "downloads.hpp"
#include "drive.hpp"
#include "request.hpp"

// Sets up the Python extension module: the table of Python modules its code refers to comes first,
// then three register functions each receive the module object.
ZIMRA_MODULE(http, m) {
    // Each pair maps a short key to a full module path: "info" stands for
    // zimra.__internal.utils.io.info.
    zrt::imports(m, {
        {"authentication", "zimra.__internal.data.user.authentication"},
        {"accounts", "zimra.__internal.data.persistance.accounts"},
        {"urllib3", "urllib3"},
        {"json", "json"},
        {"log", "zimra.__internal.utils.log"},
        {"time", "time"},
        {"requests", "requests"},
        {"tqdm", "tqdm"},
        {"sys", "sys"},
        {"asyncio", "asyncio"},
        {"system", "zimra.__internal.utils.system"},
        {"info", "zimra.__internal.utils.io.info"},
    });
    zimra_http::register_request(m);
    zimra_http::register_drive(m);
    zimra_http::register_downloads(m);
}
