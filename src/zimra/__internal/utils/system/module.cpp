// zimra.__internal.utils.system: host, hardware and network information,
// child programs and pip, paths and links, environment probes and algorithm
// code folders.
#include <zimra_runtime/runtime.hpp>

#include "system.hpp"

ZIMRA_MODULE(system, m) {
    // Kept as module attributes and looked up at each call; the hardware
    // probes (psutil, GPUtil, cpuinfo, distro) and requests load on first
    // use, and a missing one fails there.
    zrt::imports(m, {
        {"platform", "platform"},
        {"os", "os"},
        {"getpass", "getpass"},
        {"shutil", "shutil"},
        {"psutil", "psutil"},
        {"GPUtil", "GPUtil"},
        {"requests", "requests"},
        {"datetime", "datetime:datetime"},
        {"timezone", "datetime:timezone"},
        {"io_info", "zimra.__internal.utils.io.info"},
        {"subprocess", "subprocess"},
        {"sys", "sys"},
        {"distro", "distro"},
        {"socket", "socket"},
        {"urlparse", "urllib.parse:urlparse"},
        {"cpuinfo", "cpuinfo"},
        {"importlib", "importlib"},
        {"pkgutil", "pkgutil"},
        {"asyncio", "asyncio"},
    });

    zimra_system::register_environment(m);
    zimra_system::register_machine(m);
    zimra_system::register_paths(m);
    zimra_system::register_commands(m);
    zimra_system::register_files(m);
}
