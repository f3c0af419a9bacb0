// What the computer is: operating system, CPU, GPUs, memory, boot time, disk
// and addresses. The information dictionaries are best effort and absorb
// probe failures; the record of get_machine_specifications is what the platform
// registers a machine with.
#include <zimra_runtime/errors.hpp>
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/python.hpp>

#include <string>

#include "system.hpp"

namespace zimra_system {
namespace {

// Seconds the public-IP echo service gets to answer: the probe runs during
// machine registration and must not hold it up for long.
constexpr double public_ip_timeout = 5.0;

py::object uname() { return zrt::global("platform").attr("uname")(); }

// Throws when a probe fails. The dictionary is local, so get_os_information drops a half-filled
// one and hands back an empty one instead.
py::dict build_os_information() {
    py::object record = uname();
    py::object os_name = zrt::global("get_os_name")();
    py::dict info;
    // Only Darwin is renamed here; "Linux" and "Windows" pass through as they are. The machine
    // record uses other spellings ("macos", "linux"), so the two values cannot be compared
    // directly.
    info["OS"] = os_name.equal(py::str("Darwin")) ? py::str("Mac OS X") : os_name;
    info["System Name"] = record.attr("node");
    info["System Release"] = record.attr("release");
    info["System Version"] = record.attr("version");
    info["System Machine"] = record.attr("machine");
    return info;
}

py::dict get_os_information() {
    try {
        return build_os_information();
    } catch (...) {
        return py::dict();
    }
}

// All or nothing: one failing probe empties the whole dictionary, including the entries already
// filled in.
py::dict get_cpu_information() {
    try {
        py::object record = uname();
        py::object psutil = zrt::global("psutil");
        // psutil gives None where it cannot tell the frequency. Reading `max` from that raises
        // below, and the caller then gets an empty dictionary.
        py::object frequency = psutil.attr("cpu_freq")();
        py::dict info;
        info["System Processor"] = record.attr("processor");
        info["System CPU Physical Cores"] = psutil.attr("cpu_count")(py::arg("logical") = false);
        info["System CPU Total Cores"] = psutil.attr("cpu_count")(py::arg("logical") = true);
        info["System CPU Max Frequency (Mhz)"] = frequency.attr("max");
        info["System CPU Min Frequency (Mhz)"] = frequency.attr("min");
        info["System CPU Current Frequency (Mhz)"] = frequency.attr("current");
        // Without an interval psutil measures since the previous call, so this does not block, but
        // the first reading in a process is 0.0 and says nothing about the load.
        info["System Total CPU Usage (%)"] = psutil.attr("cpu_percent")();
        return info;
    } catch (...) {
        return py::dict();
    }
}

// Works in two stages: if the GPU list cannot be read the result is empty, while a failure on a
// single GPU only ends the listing there.
py::dict get_gpu_information() {
    py::dict info;
    py::list gpus;
    try {
        gpus = py::list(zrt::global("GPUtil").attr("getGPUs")());
        // Written before the loop, so a working query that finds no GPU gives a count of 0, which
        // callers can tell from the empty dictionary of a failed query.
        info["System GPU Count"] = py::len(gpus);
    } catch (...) {
        return py::dict();
    }
    // A GPU that fails half-way keeps what was written before it.
    try {
        py::object round = py::module_::import("builtins").attr("round");
        for (py::handle gpu : gpus) {
            // The id keeps the keys of several GPUs apart in one flat dictionary: id 0 gives
            // "System GPU 0 | Name", id 1 gives "System GPU 1 | Name".
            std::string prefix = "System GPU " + py::str(gpu.attr("id")).cast<std::string>();
            info[py::str(prefix + " | Name")] = gpu.attr("name");
            info[py::str(prefix + " | Usage (MB)")] = gpu.attr("memoryUsed");
            // GPUtil reports load as a fraction, so 0.4567 becomes 45.67. This is how busy the
            // processor is, not the share of memory in use, despite the similar label above.
            info[py::str(prefix + " | Usage (%)")] = round(py::object(gpu.attr("load")) * py::int_(100), 2);
            info[py::str(prefix + " | Free (MB)")] = gpu.attr("memoryFree");
            info[py::str(prefix + " | Total (MB)")] = gpu.attr("memoryTotal");
            info[py::str(prefix + " | Temperature (C)")] = gpu.attr("temperature");
            info[py::str(prefix + " | UUID")] = gpu.attr("uuid");
        }
    } catch (...) {
    }
    return info;
}

// Has no catch of its own: a psutil error reaches a direct caller, and only get_all_information
// absorbs it.
py::dict get_memory_information() {
    py::object psutil = zrt::global("psutil");
    py::object virtual_memory = psutil.attr("virtual_memory")();
    py::object swap_memory = psutil.attr("swap_memory")();
    py::dict info;
    info["System Total Virtual Memory (B)"] = virtual_memory.attr("total");
    info["System Available Virtual Memory (B)"] = virtual_memory.attr("available");
    info["System Used Virtual Memory (B)"] = virtual_memory.attr("used");
    info["System Used Virtual Memory (%)"] = virtual_memory.attr("percent");
    info["System Total Swap Memory (B)"] = swap_memory.attr("total");
    // The label says available; the swap record only knows what is free.
    info["System Available Swap Memory (B)"] = swap_memory.attr("free");
    info["System Used Swap Memory (B)"] = swap_memory.attr("used");
    info["System Used Swap Memory (%)"] = swap_memory.attr("percent");
    return info;
}

py::dict get_boot_information() {
    py::object timestamp = zrt::global("psutil").attr("boot_time")();
    py::object utc = zrt::global("timezone").attr("utc");
    // Passing the zone keeps the result in UTC, as the label promises; without it the host's local
    // time would come out. Timestamp 0 gives "1970-01-01T00:00:00".
    py::object instant = zrt::global("datetime").attr("fromtimestamp")(timestamp, utc);
    py::dict info;
    info["System Boot Timestamp"] = timestamp;
    info["System Boot Time (UTC)"] = instant.attr("strftime")("%Y-%m-%dT%H:%M:%S");
    return info;
}

// Calls the parts through their module attributes, so a rebound one is used here too. An error
// that escapes any part, such as memory or boot time, discards the parts already collected.
py::dict get_all_information() {
    try {
        py::dict os_information = zrt::global("get_os_information")();
        py::dict cpu_information = zrt::global("get_cpu_information")();
        py::dict gpu_information = zrt::global("get_gpu_information")();
        py::dict memory_information = zrt::global("get_memory_information")();
        py::dict boot_information = zrt::global("get_boot_information")();
        // Merging into a copy leaves the operating system part as it was returned. On an equal key
        // the later part would win.
        py::dict all = os_information.attr("copy")();
        all.attr("update")(cpu_information);
        all.attr("update")(gpu_information);
        all.attr("update")(memory_information);
        all.attr("update")(boot_information);
        return all;
    } catch (...) {
        return py::dict();
    }
}

py::tuple get_linux_distribution_info() {
    py::object release = zrt::global("distro").attr("linux_distribution")();
    py::object name = release[py::int_(0)];
    py::object version = release[py::int_(1)];
    // Lowered first because the checks below are case-sensitive: "Debian GNU/Linux" ends up as
    // "debian". A name matching neither check is returned whole in lower case, and the version is
    // never altered.
    name = name.attr("lower")();
    if (name.contains(py::str("debian"))) {
        name = py::str("debian");
    } else if (name.contains(py::str("ubuntu"))) {
        name = py::str("ubuntu");
    }
    return py::make_tuple(name, version);
}

// Asks the service until one request succeeds, then answers from the module's `public_ip` for the
// rest of the process. Returns None as long as no request has succeeded.
py::object get_public_ip() {
    py::module_ module = zrt::this_module();
    if (!module.attr("public_ip").is_none()) {
        return module.attr("public_ip");
    }
    try {
        py::object url = zrt::global("PUBLIC_IP_CHECK_URL");
        py::object reply = zrt::global("requests").attr("get")(
            url, py::arg("timeout") = public_ip_timeout);
        module.attr("public_ip") = reply.attr("text").attr("strip")();
    } catch (...) {
        // Unreachable or slow service: no address now, another try next call.
    }
    return module.attr("public_ip");
}

py::object get_private_ip() {
    py::object socket_module = zrt::global("socket");
    py::object sock = socket_module.attr("socket")(socket_module.attr("AF_INET"),
                                                    socket_module.attr("SOCK_DGRAM"));
    return zrt::closing(sock, [](py::object sock) -> py::object {
        try {
            // A datagram connect sends nothing; it only picks the route.
            sock.attr("connect")(py::make_tuple("10.255.255.255", 1));
            // Read only after the connect, which is what binds the socket to the local address of
            // the chosen route.
            return sock.attr("getsockname")()[py::int_(0)];
        } catch (py::error_already_set &err) {
            if (!zrt::is_ordinary(err)) {
                throw;
            }
        }
        // Reached when no route could be picked, for example without a network; the caller gets
        // the loopback address rather than an error.
        return py::str("127.0.0.1");
    });
}

py::object get_free_tcp_port() {
    py::object socket_module = zrt::global("socket");
    py::object sock = socket_module.attr("socket")(socket_module.attr("AF_INET"),
                                                    socket_module.attr("SOCK_STREAM"));
    return zrt::closing(sock, [](py::object sock) -> py::object {
        // Port 0 lets the system choose a free port, which getsockname then reports. Nothing here
        // reserves that number for the caller, so it should be used soon.
        sock.attr("bind")(py::make_tuple("", 0));
        return sock.attr("getsockname")()[py::int_(1)];
    });
}

// Only the GPU query is guarded here. A failing disk or CPU query raises, so no record without
// those entries is returned.
py::dict get_machine_specifications() {
    py::object os_name = zrt::global("get_os_name")();
    py::object platform_os = os_name.equal(py::str("Darwin"))
                                 ? py::str("macos")
                                 : py::object(os_name.attr("lower")());

    py::dict gpus;
    try {
        for (py::handle gpu : zrt::global("GPUtil").attr("getGPUs")()) {
            py::object name = gpu.attr("name");
            // Counts GPUs by model name: models A, A and B give {A: 2, B: 1}. The dictionary lives
            // outside the try block, so counts made before a failure are kept.
            if (gpus.contains(name)) {
                gpus[name] = py::object(gpus[name]) + py::int_(1);
            } else {
                gpus[name] = py::int_(1);
            }
        }
    } catch (...) {
        // Without a working GPU query the machine is described without GPUs.
    }

    py::object usage = zrt::global("shutil").attr("disk_usage")("/");
    py::dict disk;
    disk["total"] = usage.attr("total");
    disk["used"] = usage.attr("used");
    disk["free"] = usage.attr("free");

    py::dict record;
    record["name"] = uname().attr("node");
    record["os"] = platform_os;
    record["private_ip"] = zrt::global("get_private_ip")();
    // May be None when the address service has not answered.
    record["public_ip"] = zrt::global("get_public_ip")();
    record["cpu"] = zrt::global("cpuinfo").attr("get_cpu_info")()[py::str("brand_raw")];
    record["gpus"] = gpus;
    record["disk"] = disk;
    return record;
}

} // namespace

void register_machine(py::module_ &m) {
    // Must exist before the first get_public_ip call, which reads it unconditionally; None means
    // no address is known yet.
    m.attr("public_ip") = py::none();
    m.attr("PUBLIC_IP_CHECK_URL") = py::str("https://api.ipify.org");

    // These names are also the ones that get_all_information and get_machine_specifications look
    // up at run time, so renaming one means changing those lookups too.
    m.def("get_machine_specifications", &get_machine_specifications);
    m.def("get_os_information", &get_os_information);
    m.def("get_cpu_information", &get_cpu_information);
    m.def("get_gpu_information", &get_gpu_information);
    m.def("get_memory_information", &get_memory_information);
    m.def("get_boot_information", &get_boot_information);
    m.def("get_all_information", &get_all_information);
    m.def("get_linux_distribution_info", &get_linux_distribution_info);
    m.def("get_public_ip", &get_public_ip);
    m.def("get_private_ip", &get_private_ip);
    m.def("get_free_tcp_port", &get_free_tcp_port);
}

} // namespace zimra_system
