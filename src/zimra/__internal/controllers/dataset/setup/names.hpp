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

// True when `text` is valid UTF-8 as Python's strict decoder takes it: no
// overlong forms, no surrogates, nothing past U+10FFFF.
inline bool valid_utf8(std::string_view text) {
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = byte(i);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        unsigned char low = 0x80, high = 0xbf; // bounds of the second byte
        if (c >= 0xc2 && c <= 0xdf) {
            length = 2;
        } else if (c >= 0xe0 && c <= 0xef) {
            length = 3;
            low = c == 0xe0 ? 0xa0 : 0x80;
            high = c == 0xed ? 0x9f : 0xbf;
        } else if (c >= 0xf0 && c <= 0xf4) {
            length = 4;
            low = c == 0xf0 ? 0x90 : 0x80;
            high = c == 0xf4 ? 0x8f : 0xbf;
        } else {
            return false;
        }
        if (i + length > text.size() || byte(i + 1) < low || byte(i + 1) > high) {
            return false;
        }
        for (std::size_t k = 2; k < length; ++k) {
            if (byte(i + k) < 0x80 || byte(i + k) > 0xbf) {
                return false;
            }
        }
        i += length;
    }
    return true;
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
