// The path of an archive entry or link, as the folders it names below the
// destination: plain string work on the entry's own bytes, kept apart from
// the unpacking so that it can be tested and fuzzed alone.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace zimra_io_operations {

using Parts = std::vector<std::string>;

// Appends the components of `path` to `parts`, "." dropped and ".." taking
// the last one back. Answers false when ".." would climb above where `parts`
// started.
inline bool append_parts(Parts &parts, const std::string &path) {
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string::npos) {
            end = path.size();
        }
        std::string part = path.substr(at, end - at);
        if (part == "..") {
            if (parts.empty()) {
                return false;
            }
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = end + 1;
    }
    return true;
}

inline std::optional<Parts> parts_of(const std::string &path) {
    Parts parts;
    if (!append_parts(parts, path)) {
        return std::nullopt;
    }
    return parts;
}

} // namespace zimra_io_operations
