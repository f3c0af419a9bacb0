// zimra.__internal.utils.http: platform requests and file downloads.
#include <zimra_runtime/runtime.hpp>

#include "downloads.hpp"
#include "request.hpp"

ZIMRA_MODULE(http, m) {
    zimra_http::register_request(m);
    zimra_http::register_downloads(m);
}
