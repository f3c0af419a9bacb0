// The YOLO layouts' label JSON reader. Every document it takes is walked
// whole; describe() writes it back as JSON (numbers that read back to the
// same values) for the comparison with Python's json in the tests.
#include "describe.hpp"

#include <zimra/__internal/controllers/dataset/setup/translation/label_json.hpp>
#include <zimra_runtime/json_nesting.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>

using zimra_dataset_setup::LabelJson;

namespace {

void quoted(std::string &out, std::string_view text) {
    out += '"';
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    out += '"';
}

void write(std::string &out, const LabelJson::Value &value) {
    switch (value.type()) {
    case LabelJson::Type::null:
        out += "null";
        return;
    case LabelJson::Type::boolean:
        out += value.boolean() ? "true" : "false";
        return;
    case LabelJson::Type::integer:
        out += std::to_string(value.integer());
        return;
    case LabelJson::Type::unsigned_integer:
        out += std::to_string(value.unsigned_integer());
        return;
    case LabelJson::Type::real: {
        if (!std::isfinite(value.real())) {
            std::abort(); // the reader leaves NaN and Infinity to Python
        }
        char text[32];
        std::snprintf(text, sizeof text, "%.17g", value.real());
        out += text;
        if (std::string_view(text).find_first_of(".e") == std::string_view::npos) {
            out += ".0";
        }
        return;
    }
    case LabelJson::Type::string:
        quoted(out, value.text());
        return;
    case LabelJson::Type::array: {
        out += '[';
        std::uint32_t count = 0;
        for (LabelJson::Value element : value) {
            if (count++ != 0) {
                out += ',';
            }
            write(out, element);
        }
        if (count != value.size()) {
            std::abort();
        }
        out += ']';
        return;
    }
    case LabelJson::Type::object: {
        // Members come as key, value node pairs; member() must find each
        // key's last value.
        out += '{';
        std::uint32_t count = 0;
        auto at = value.begin();
        for (std::uint32_t i = 0; i < value.size(); ++i) {
            LabelJson::Value key = *at;
            ++at;
            LabelJson::Value member = *at;
            ++at;
            if (count++ != 0) {
                out += ',';
            }
            quoted(out, key.text());
            out += ':';
            write(out, member);
            LabelJson::Value found = member;
            if (!value.member(key.text(), found)) {
                std::abort();
            }
        }
        out += '}';
        return;
    }
    }
}

} // namespace

std::string zimra_fuzz_describe(const std::uint8_t *data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    LabelJson document;
    if (!document.parse(text)) {
        return "-";
    }
    // What the reader takes is never deeper than every reader's bound.
    if (zrt::json_too_deep_text(text)) {
        std::abort();
    }
    std::string out;
    write(out, document.root());
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    zimra_fuzz_describe(data, size);
    return 0;
}
