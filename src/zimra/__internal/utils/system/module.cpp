// zimra.__internal.utils.system: host, hardware and network information,
// child programs and pip, paths and links, environment probes and algorithm
// code folders.
#include <zimra_runtime/runtime.hpp>

#include "system.hpp"

ZIMRA_MODULE(system, m) {
    // Every dependency is imported up front, so a missing package fails the
    // import of this module (and of its importers) instead of a later call.
    // They are kept as module attributes and looked up at each call.
    m.attr("platform") = zrt::import("platform");
    m.attr("os") = zrt::import("os");
    m.attr("getpass") = zrt::import("getpass");
    m.attr("shutil") = zrt::import("shutil");
    m.attr("psutil") = zrt::import("psutil");
    m.attr("GPUtil") = zrt::import("GPUtil");
    m.attr("requests") = zrt::import("requests");
    m.attr("datetime") = zrt::lookup("datetime", "datetime");
    m.attr("timezone") = zrt::lookup("datetime", "timezone");
    m.attr("io_info") = zrt::import("zimra.__internal.utils.io.info");
    m.attr("subprocess") = zrt::import("subprocess");
    m.attr("sys") = zrt::import("sys");
    m.attr("distro") = zrt::import("distro");
    m.attr("socket") = zrt::import("socket");
    m.attr("urlparse") = zrt::lookup("urllib.parse", "urlparse");
    m.attr("cpuinfo") = zrt::import("cpuinfo");
    m.attr("importlib") = zrt::import("importlib");
    m.attr("pkgutil") = zrt::import("pkgutil");
    m.attr("asyncio") = zrt::import("asyncio");

    zimra_system::register_environment(m);
    zimra_system::register_machine(m);
    zimra_system::register_paths(m);
    zimra_system::register_commands(m);
    zimra_system::register_files(m);
}
