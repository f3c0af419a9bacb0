// The download's reading of a response head: its lines as the server sent
// them, then the verdict for a fresh or a resumed file. The first bytes
// choose the file side; the rest are header lines, one per line.
#include <zimra/__internal/utils/http/verdict.hpp>

#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

using namespace zimra_http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 5) {
        return 0;
    }
    AttemptPlan plan;
    plan.path = "file";
    plan.resumed = data[0] & 1;
    std::uint16_t stored = 0, known = 0;
    std::memcpy(&stored, data + 1, 2);
    std::memcpy(&known, data + 3, 2);
    plan.stored = plan.resumed ? stored : 0;
    if (data[0] & 2) {
        plan.known_size = known;
    }
    if (data[0] & 4) {
        // A slice of bytes stored..known of a file of known + 1 bytes.
        plan.slice = SliceSpan{stored, std::max<long long>(stored, known), std::max<long long>(stored, known) + 1};
    }
    std::string_view rest(reinterpret_cast<const char *>(data + 5), size - 5);
    ResponseHead head;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
        head.take_line(line);
        rest.remove_prefix(line.size());
    }
    Verdict verdict = judge(plan, head);
    announced_length(head);
    std::optional<SliceOffer> offer = slice_offer(head);
    int status = 0;
    parse_status_line(std::string_view(reinterpret_cast<const char *>(data + 5), size - 5), status);
    // An append only continues a resumed file, from the bytes it keeps.
    if (verdict.kind == Verdict::Write && verdict.append && (!plan.resumed || verdict.stored != plan.stored)) {
        std::abort();
    }
    // A slice writes exactly its bytes, in their place, or nothing.
    if (plan.slice && verdict.kind != Verdict::Fail &&
        (verdict.kind != Verdict::Write || verdict.append ||
         verdict.body_length != plan.slice->last - plan.slice->first + 1)) {
        std::abort();
    }
    // Slices are offered only for a whole body of known length, tied to its version.
    if (offer && (offer->length <= 0 || offer->validator.empty() || head.status != 200)) {
        std::abort();
    }
    if (verdict.kind == Verdict::Fail && verdict.reason.empty()) {
        std::abort();
    }
    return 0;
}
