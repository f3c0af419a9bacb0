// A document of the JSON reader written back as JSON text that Python's json
// reads to the same values (NaN and Infinity as Python writes them, floats
// with the digits that read back the same, lone surrogates escaped), for the
// comparisons with Python's json in the tests.
#pragma once

#include <zimra_fs/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

inline void zimra_fuzz_quoted(std::string &out, std::string_view text) {
    out += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        char escape[8];
        if (byte == 0xed && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0xa0) {
            // A lone surrogate's three bytes.
            unsigned code = 0xd000 | ((static_cast<unsigned char>(text[i + 1]) & 0x3f) << 6) |
                            (static_cast<unsigned char>(text[i + 2]) & 0x3f);
            std::snprintf(escape, sizeof escape, "\\u%04x", code);
            out += escape;
            i += 2;
        } else if (byte == '"' || byte == '\\') {
            out += '\\';
            out += text[i];
        } else if (byte < 0x20) {
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            out += escape;
        } else {
            out += text[i];
        }
    }
    out += '"';
}

inline void zimra_fuzz_write(std::string &out, const zfs::Json::Value &value) {
    using Type = zfs::Json::Type;
    switch (value.type()) {
    case Type::null:
        out += "null";
        return;
    case Type::boolean:
        out += value.boolean() ? "true" : "false";
        return;
    case Type::integer:
        out += std::to_string(value.integer());
        return;
    case Type::unsigned_integer:
        out += std::to_string(value.unsigned_integer());
        return;
    case Type::big_integer:
        out += value.text();
        return;
    case Type::real: {
        double real = value.real();
        if (std::isnan(real)) {
            out += "NaN";
            return;
        }
        if (std::isinf(real)) {
            out += real > 0 ? "Infinity" : "-Infinity";
            return;
        }
        char text[32];
        std::snprintf(text, sizeof text, "%.17g", real);
        out += text;
        if (std::string_view(text).find_first_of(".e") == std::string_view::npos) {
            out += ".0";
        }
        return;
    }
    case Type::string:
        zimra_fuzz_quoted(out, value.text());
        return;
    case Type::array: {
        out += '[';
        std::uint32_t count = 0;
        for (zfs::Json::Value element : value) {
            if (count++ != 0) {
                out += ',';
            }
            zimra_fuzz_write(out, element);
        }
        if (count != value.size()) {
            std::abort();
        }
        out += ']';
        return;
    }
    case Type::object: {
        // Members come as key, value node pairs; member() must find each
        // key's last value.
        out += '{';
        auto at = value.begin();
        for (std::uint32_t i = 0; i < value.size(); ++i) {
            zfs::Json::Value key = *at;
            ++at;
            zfs::Json::Value member = *at;
            ++at;
            if (i != 0) {
                out += ',';
            }
            zimra_fuzz_quoted(out, key.text());
            out += ':';
            zimra_fuzz_write(out, member);
            zfs::Json::Value found = member;
            if (key.type() != Type::string || !value.member(key.text(), found)) {
                std::abort();
            }
        }
        if (at != value.end()) {
            std::abort();
        }
        out += '}';
        return;
    }
    }
}

// The text of a whole value.
inline std::string zimra_fuzz_text(const zfs::Json::Value &value) {
    std::string out;
    zimra_fuzz_write(out, value);
    return out;
}
