// zimra.__internal.utils.http: platform requests and file downloads.
#include <zimra_runtime/runtime.hpp>

#include "downloads.hpp"
#include "request.hpp"

ZIMRA_MODULE(http, m) {
    m.attr("authentication") = zrt::import("zimra.__internal.data.user.authentication");
    m.attr("accounts") = zrt::import("zimra.__internal.data.persistance.accounts");
    m.attr("urllib3") = zrt::import("urllib3");
    m.attr("json") = zrt::import("json");
    m.attr("log") = zrt::import("zimra.__internal.utils.log");
    m.attr("time") = zrt::import("time");
    zimra_http::register_request(m);
    zimra_http::register_downloads(m);
}
