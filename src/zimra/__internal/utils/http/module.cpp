// zimra.__internal.utils.http: platform requests and file downloads.
#include <zimra_runtime/runtime.hpp>

#include "downloads.hpp"
#include "drive.hpp"
#include "request.hpp"

ZIMRA_MODULE(http, m) {
    m.attr("authentication") = zrt::import("zimra.__internal.data.user.authentication");
    m.attr("accounts") = zrt::import("zimra.__internal.data.persistance.accounts");
    m.attr("urllib3") = zrt::import("urllib3");
    m.attr("json") = zrt::import("json");
    m.attr("log") = zrt::import("zimra.__internal.utils.log");
    m.attr("time") = zrt::import("time");
    for (const char *name : {"requests", "tqdm", "sys", "asyncio"}) {
        m.attr(name) = zrt::import(name);
    }
    m.attr("system") = zrt::import("zimra.__internal.utils.system");
    m.attr("info") = zrt::import("zimra.__internal.utils.io.info");
    // Still part of what importing this module needs, although every
    // download now goes through libcurl.
    m.attr("httpx") = zrt::import("httpx");
    m.attr("aiofiles") = zrt::import("aiofiles");
    zimra_http::register_request(m);
    zimra_http::register_drive(m);
    zimra_http::register_downloads(m);
}
