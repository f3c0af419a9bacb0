// The count of processors the process may use. It touches no Python object,
// so it runs with or without the GIL.
#pragma once

#include <algorithm>
#include <thread>

#include <sched.h>

namespace zrt {

// Processors this process may run on: its CPU affinity (a container's or a
// taskset's limit), not the machine's count. Every pool sizes itself by this.
inline unsigned usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
        int count = CPU_COUNT(&set);
        if (count > 0) {
            return static_cast<unsigned>(count);
        }
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

} // namespace zrt
