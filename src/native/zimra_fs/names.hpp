// The name rules: file names split and joined the way the layouts define
// them, UTF-8 as Python decodes it, the system's longest path, and a path
// read as the folders it names (an archive's entries and links). Plain
// string work on the file system's own bytes: nothing here touches a file,
// so it can be table-tested and fuzzed alone.
#pragma once

#include <climits>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zfs {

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

// The length of the UTF-8 sequence that starts `text` at `at`, as Python's
// strict decoder takes it (no overlong forms, no surrogates, nothing past
// U+10FFFF); 0 when none valid starts there.
inline std::size_t utf8_sequence_at(std::string_view text, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char c = byte(at);
    if (c < 0x80) {
        return 1;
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
        return 0;
    }
    if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high) {
        return 0;
    }
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(at + k) < 0x80 || byte(at + k) > 0xbf) {
            return 0;
        }
    }
    return length;
}

// True when `text` is valid UTF-8 as Python's strict decoder takes it.
inline bool valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = utf8_sequence_at(text, i);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

// `text` with each byte that is no part of valid UTF-8 written as \xNN, as
// Python's "backslashreplace" decoding shows it: a name that is no text
// still prints, and reads as the bytes it is.
inline std::string escaped_utf8(std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (std::size_t length = utf8_sequence_at(text, i)) {
            shown.append(text.substr(i, length));
            i += length;
            continue;
        }
        auto c = static_cast<unsigned char>(text[i++]);
        shown += "\\x";
        shown += digits[c >> 4];
        shown += digits[c & 0xf];
    }
    return shown;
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

// Whether the system takes `path` (PATH_MAX, its final NUL included).
inline bool too_long(std::string_view path) { return path.size() >= PATH_MAX; }

// A relative path as the folders it names, outermost first.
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

} // namespace zfs
