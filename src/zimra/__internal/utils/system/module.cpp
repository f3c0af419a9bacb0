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

    // The runtime's one path for a blocking Python call off the loop, for
    // the package's Python modules: a daemon thread per call, so a call given
    // up on holds up neither later calls nor the loop's closing.
    m.def(
        "_in_worker_thread",
        [](pybind11::object work) { return zrt::in_worker_thread(std::move(work)); },
        pybind11::arg("work"),
        "Calls work() on a new daemon thread; returns a future of the running loop that takes its "
        "result or its failure. Cancelling the future leaves the work running and drops its outcome.");
}
