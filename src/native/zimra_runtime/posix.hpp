// The count of processors the process may use, and the file layer's
// descriptor owner and read and write loops under the runtime's names. It
// touches no Python object, so it runs with or without the GIL.
#pragma once

#include <zimra_fs/descriptors.hpp>
#include <zimra_fs/remove.hpp>
#include <zimra_fs/walk.hpp>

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

using zfs::Fd;
using zfs::read_up_to;
using zfs::write_all;

// The output folder's checks still name these here; new code takes them
// from the file layer.
using zfs::for_each_name;
using zfs::remove_tree;
using zfs::tree_holds_more_than;

} // namespace zrt
