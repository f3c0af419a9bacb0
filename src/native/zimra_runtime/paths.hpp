// The file layer's confinement under the runtime's names, which the output
// folder's checks still use; new code takes them from <zimra_fs/confine.hpp>.
#pragma once

#include <zimra_fs/confine.hpp>

namespace zrt {

using zfs::Confinement;
using zfs::holds;
using zfs::real_path;

} // namespace zrt
