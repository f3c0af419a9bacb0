// The JSON reader's whole documents (label files, manifests, data files).
// Every document it takes is walked whole, and a copy of it reads the same;
// describe() writes it back as JSON for the comparison with Python's json in
// the tests, "-" where the reader refuses the text.
#include "describe.hpp"
#include "json_text.hpp"

#include <zimra_runtime/json_nesting.hpp>

#include <cstdlib>

std::string zimra_fuzz_describe(const std::uint8_t *data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    zfs::Json document;
    if (!document.parse(text, zrt::json_nesting_limit)) {
        // Refused as too deep only where the nesting bound says so.
        if (document.refusal() == zfs::Json::Refusal::too_deep && !zrt::json_too_deep_text(text)) {
            std::abort();
        }
        return "-";
    }
    // What the reader takes is never deeper than every reader's bound.
    if (zrt::json_too_deep_text(text)) {
        std::abort();
    }
    std::string out = zimra_fuzz_text(document.root());
    if (zimra_fuzz_text(document.copy_of(document.root()).root()) != out) {
        std::abort();
    }
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    zimra_fuzz_describe(data, size);
    return 0;
}
