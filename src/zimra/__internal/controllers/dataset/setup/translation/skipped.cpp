#include "skipped.hpp"

#include <zimra_fs/names.hpp>

namespace zimra_dataset_setup {

std::string neither_file_nor_folder(const std::string &path) {
    return path + " is neither a file nor a folder: skipped";
}

std::string not_utf8(const std::string &path) {
    return zfs::escaped_utf8(path) + " has a name that is not UTF-8: skipped";
}

std::string path_too_long(const std::string &path, const std::string &to) {
    if (zfs::too_long(path) || !zfs::too_long(to)) {
        return shortened(path) + " has a path longer than the system allows: skipped";
    }
    return shortened(path) + ": its copy's path would be longer than the system allows: skipped";
}

std::string left_out_of_copy(zfs::LeftOut why, const std::string &from, const std::string &to) {
    switch (why) {
    case zfs::LeftOut::too_long:
        return path_too_long(from, to);
    case zfs::LeftOut::leads_outside:
        return from + " leads outside the input folder: skipped";
    default:
        return neither_file_nor_folder(from);
    }
}

std::string shortened(const std::string &path) {
    constexpr std::size_t kept = 100; // at each end
    if (path.size() <= 2 * kept + 3) {
        return path;
    }
    auto character_start = [&](std::size_t at) {
        while (at > 0 && (static_cast<unsigned char>(path[at]) & 0xc0) == 0x80) {
            --at;
        }
        return at;
    };
    return path.substr(0, character_start(kept)) + "\u2026" + path.substr(character_start(path.size() - kept));
}

} // namespace zimra_dataset_setup
