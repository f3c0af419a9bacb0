// File names split and joined the way the layouts define them, on the file
// system's own bytes.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace zimra_dataset_setup {

// os.path.splitext(name)[0] for a bare name: leading dots never start an
// extension ("a.b.jpg" -> "a.b", ".hidden" -> ".hidden").
inline std::string_view splitext_stem(std::string_view name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) {
        return name;
    }
    for (std::size_t i = 0; i < dot; ++i) {
        if (name[i] != '.') {
            return name.substr(0, dot);
        }
    }
    return name;
}

// pathlib's stem and suffix of a bare name ("..a" -> "." and ".a").
inline std::pair<std::string, std::string> pathlib_stem_suffix(const std::string &name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 >= name.size()) {
        return {name, ""};
    }
    return {name.substr(0, dot), name.substr(dot)};
}

inline std::string join_native(std::string_view folder, std::string_view name) {
    std::string path;
    path.reserve(folder.size() + 1 + name.size());
    path += folder;
    if (!folder.empty() && folder.back() != '/') {
        path += '/';
    }
    path += name;
    return path;
}

} // namespace zimra_dataset_setup
