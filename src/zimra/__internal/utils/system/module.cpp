// zimra.__internal.utils.system: host, hardware and network information,
// child programs and pip, paths and links, environment probes and algorithm
// code folders.
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/module.hpp>
#include <zimra_runtime/worker.hpp>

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

    // The runtime's ways of running Python off the caller's thread, for the
    // package's Python modules.
    m.def(
        "_in_worker_thread",
        [](pybind11::object work) { return zrt::in_worker_thread(std::move(work)); },
        pybind11::arg("work"),
        "Calls work() on one of the runtime's worker threads; returns a future of the running loop that "
        "takes its result or its failure. Cancelling the future leaves the work running and drops its "
        "outcome.");
    m.def(
        "_python_thread",
        [](pybind11::object target, pybind11::object daemon) {
            return zrt::python_thread(std::move(target), pybind11::tuple(), std::move(daemon));
        },
        pybind11::arg("target"), pybind11::arg("daemon") = pybind11::none(),
        "A threading.Thread of its own, not started, for a call that its callers join or ask about "
        "(daemon None: the starting thread's).");
}
