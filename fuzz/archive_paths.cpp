// The names of archive entries and their links, as the folders below the
// destination they lead to. The input is a link's folder and its target
// (split at the first NUL byte), or an entry's name alone.
#include <zimra_fs/names.hpp>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

using zfs::append_parts;
using zfs::Parts;
using zfs::parts_of;

namespace {

// Nothing that leads elsewhere than the folders it names.
void check(const Parts &parts) {
    std::string joined;
    for (const std::string &part : parts) {
        if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos) {
            std::abort();
        }
        joined += part + "/";
    }
    // Written out and read again, the parts are the same.
    std::optional<Parts> again = parts_of(joined);
    if (!again || *again != parts) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string input(reinterpret_cast<const char *>(data), size);
    std::size_t nul = input.find('\0');
    if (nul == std::string::npos) {
        if (std::optional<Parts> parts = parts_of(input)) {
            check(*parts);
        }
        return 0;
    }
    std::optional<Parts> folder = parts_of(input.substr(0, nul));
    if (!folder) {
        return 0;
    }
    check(*folder);
    Parts through = *folder;
    if (append_parts(through, input.substr(nul + 1))) {
        check(through);
    }
    return 0;
}
