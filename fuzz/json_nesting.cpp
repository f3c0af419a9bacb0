// The nesting bound every reader of outside JSON applies first: the count is
// the same however the text is cut into pieces.
#include <zimra_runtime/json_nesting.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    zrt::JsonNesting whole;
    whole.feed(text);
    std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    zrt::JsonNesting pieces;
    pieces.feed(text.substr(0, cut));
    pieces.feed(text.substr(cut));
    if (whole.deepest() != pieces.deepest() || whole.deepest() > size ||
        whole.too_deep() != (whole.deepest() > static_cast<std::size_t>(zrt::json_nesting_limit))) {
        std::abort();
    }
    return 0;
}
