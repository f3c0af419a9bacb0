// The JSON reader's block-by-block reading of one top-level member, as the
// class list of manifest.json is read. describe() gives the member's value
// as JSON, or "-" where there is none to take, for the comparison with
// Python's json in the tests; the reading a block at a time must give what
// the whole document gives.
#include "describe.hpp"
#include "json_text.hpp"

#include <zimra_runtime/json_nesting.hpp>

#include <cstdlib>

std::string zimra_fuzz_describe(const std::uint8_t *data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    zfs::JsonMember whole = zfs::scan_top_member(text, "classes", zrt::json_nesting_limit);
    if (whole.error != 0) {
        std::abort(); // text in memory has no read to fail
    }
    std::string described = whole.found ? "+" + zimra_fuzz_text(whole.value.root()) : "-";
    // A token cut between two blocks must read as it does whole.
    zfs::JsonMember in_blocks = zfs::scan_top_member(text, "classes", zrt::json_nesting_limit, 1 + size % 7);
    if (in_blocks.found != whole.found || (whole.found && zimra_fuzz_text(in_blocks.value.root()) != described.substr(1))) {
        std::abort();
    }
    // And what the whole document holds.
    zfs::Json document;
    zfs::Json::Value classes = document.root();
    bool found = document.parse(text, zrt::json_nesting_limit) && document.root().member("classes", classes);
    if (found != whole.found || (found && zimra_fuzz_text(classes) != described.substr(1))) {
        std::abort();
    }
    return described;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    zimra_fuzz_describe(data, size);
    return 0;
}
