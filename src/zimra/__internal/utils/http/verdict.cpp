/*
 * Turns the header lines of an HTTP response into a ResponseHead and decides from that head alone
 * what becomes of a download attempt. take_line must see the lines in order, because a status line
 * starts the head afresh and a blank line ends it. judge then weighs the finished head against the
 * AttemptPlan and returns a Verdict, while slice_offer and announced_length answer narrower
 * questions from the same head. All three read sizes through content_length, so a malformed or
 * conflicting length is treated as unusable in each of them.
 */
#include "verdict.hpp"

#include <cctype>
#include <charconv>
#include <climits>

namespace zimra_http {

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char above 127 can be.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char &c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// Returns a view into the caller's text, so the result must not outlive it. Line endings count as
// blanks, which lets take_line pass lines with their CR LF still on.
std::string_view trim(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Succeeds only if the whole trimmed text is digits: "12x" fails because from_chars stops before
// the end. The LLONG_MAX cap is what lets callers cast the result to long long without loss. On
// failure value may already have been overwritten, so it must not be used.
bool parse_decimal(std::string_view text, unsigned long long &value) {
    text = trim(text);
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front()))) {
        return false; // from_chars would take a sign
    }
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && p == text.data() + text.size() &&
           value <= static_cast<unsigned long long>(LLONG_MAX);
}

// RFC 9112 section 4: HTTP-version SP 3DIGIT SP [reason]. HTTP/2 has no minor
// version. Anything else ("HTTP/1.1 2000", "HTTP/1.1 -200") is no status line.
bool parse_status_line(std::string_view line, int &status) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
        line.remove_suffix(1);
    }
    if (line.substr(0, 5) != "HTTP/" || line.size() < 6 || !digit(line[5])) {
        return false;
    }
    // Index 5 held the major digit. For "HTTP/1.1 206 OK" the minor version moves at from 6 to 8,
    // the space, and the code sits at 9 to 11; for "HTTP/2 200" at stays 6.
    std::size_t at = 6;
    if (at < line.size() && line[at] == '.') {
        if (at + 1 >= line.size() || !digit(line[at + 1])) {
            return false;
        }
        at += 2;
    }
    if (at + 4 > line.size() || line[at] != ' ' || !digit(line[at + 1]) || !digit(line[at + 2]) ||
        !digit(line[at + 3])) {
        return false;
    }
    if (at + 4 < line.size() && line[at + 4] != ' ') {
        return false;
    }
    status = (line[at + 1] - '0') * 100 + (line[at + 2] - '0') * 10 + (line[at + 3] - '0');
    return status >= 100;
}

// Names are compared exactly and take_line stores them in lower case, so name must be lower case
// too. With duplicates the first one wins. The pointer leads into headers and is good only until
// the head changes.
const std::string *ResponseHead::get(std::string_view name) const {
    for (const auto &[key, value] : headers) {
        if (key == name) {
            return &value;
        }
    }
    return nullptr;
}

void ResponseHead::take_line(std::string_view line) {
    // A new status line wipes what earlier lines left, so after several heads in a row only the
    // last one's status and headers remain.
    if (line.substr(0, 5) == "HTTP/") {
        *this = ResponseHead{};
        status_line_ok = parse_status_line(line, status);
        return;
    }
    if (line == "\r\n" || line == "\n") {
        ended = true;
        return;
    }
    // Splitting at the first colon keeps later ones in the value, as in "last-modified: Mon,
    // 10:20:30".
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return; // a stray line
    }
    // Repeated headers stay as separate entries; content_length relies on that to notice a
    // conflict.
    headers.emplace_back(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
}

namespace {

// Every Content-Length the response carries, lists included, must name one
// number (RFC 9110 section 8.6); -1 when there is none.
long long content_length(const ResponseHead &head, std::string &error) {
    std::optional<unsigned long long> length;
    for (const auto &[key, value] : head.headers) {
        if (key != "content-length") {
            continue;
        }
        std::string_view rest = value;
        // "5, 5" gives 5, "5, 6" is a conflict, and "5," is invalid because the empty item after
        // the comma does not parse.
        for (;;) {
            auto comma = rest.find(',');
            unsigned long long n = 0;
            if (!parse_decimal(rest.substr(0, comma), n)) {
                error = "invalid content-length";
                return -1;
            }
            if (length && *length != n) {
                error = "conflicting content-length headers";
                return -1;
            }
            length = n;
            if (comma == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(comma + 1);
        }
    }
    return length ? static_cast<long long>(*length) : -1;
}

bool is_encoded(const ResponseHead &head) {
    const std::string *encoding = head.get("content-encoding");
    return encoding != nullptr && lower(trim(*encoding)) != "identity";
}

// first and last are set together or not at all, so checking first is enough before reading both.
struct ContentRange {
    std::optional<long long> first, last; // absent for "bytes */total"
    std::optional<long long> total;       // absent for ".../*"
};

// "bytes 100-199/1000", "bytes 100-199/*" or "bytes */1000".
std::optional<ContentRange> content_range(const std::string *header) {
    if (header == nullptr) {
        return std::nullopt;
    }
    std::string_view h = trim(*header);
    if (lower(h.substr(0, 6)) != "bytes ") {
        return std::nullopt;
    }
    h.remove_prefix(6);
    auto slash = h.find('/');
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    ContentRange range;
    unsigned long long n = 0;
    std::string_view total = trim(h.substr(slash + 1));
    if (total != "*") {
        if (!parse_decimal(total, n)) {
            return std::nullopt;
        }
        range.total = static_cast<long long>(n);
    }
    std::string_view span = trim(h.substr(0, slash));
    if (span == "*") {
        return range.total ? std::optional(range) : std::nullopt;
    }
    auto dash = span.find('-');
    unsigned long long first = 0, last = 0;
    if (dash == std::string_view::npos || !parse_decimal(span.substr(0, dash), first) ||
        !parse_decimal(span.substr(dash + 1), last) || last < first ||
        (range.total && static_cast<long long>(last) >= *range.total)) {
        return std::nullopt;
    }
    range.first = static_cast<long long>(first);
    range.last = static_cast<long long>(last);
    return range;
}

Verdict failed(std::string reason) {
    Verdict v;
    v.kind = Verdict::Fail;
    v.reason = std::move(reason);
    return v;
}

Verdict restart() {
    Verdict v;
    v.kind = Verdict::Restart;
    return v;
}

} // namespace

// The checks run from general to specific: a broken status line or length fails every plan, then a
// slice is judged on its own terms, and only then do whole-file and resumed requests part ways by
// status.
Verdict judge(const AttemptPlan &plan, const ResponseHead &head) {
    if (!head.status_line_ok) {
        return failed("malformed status line");
    }
    int status = head.status;
    std::string error;
    // The -1 stands for both "none" and "bad", so error has to be tested before length is used.
    long long length = content_length(head, error);
    if (!error.empty()) {
        return failed(error);
    }
    // A size the plan already knows takes precedence over the one this response implies.
    auto required = [&](long long total) { return plan.known_size ? *plan.known_size : total; };
    // An encoded body is decoded on its way to the file: its length says
    // nothing about the file's size, and its ranges are not ranges of the file.
    bool encoded = is_encoded(head);
    if (encoded) {
        length = -1;
    }
    Verdict v;
    if (plan.slice) {
        const SliceSpan &slice = *plan.slice;
        if (status != 206) {
            return failed("server answered " + std::to_string(status) + " to a range request");
        }
        auto range = content_range(head.get("content-range"));
        // Both ends are inclusive: 0 to 499 is 500 bytes. A missing content-length (-1) is
        // accepted below, but one that is present must equal this span.
        long long span = slice.last - slice.first + 1;
        if (encoded || !range || !range->first || *range->first != slice.first || *range->last != slice.last ||
            range->total != slice.total || (length >= 0 && length != span)) {
            return failed("the server answered another range than the one asked for");
        }
        v.kind = Verdict::Write;
        v.body_length = span;
        v.required = slice.total;
        return v;
    }
    if (status == 200) {
        // The whole file, whether or not a range was asked for.
        v.kind = Verdict::Write;
        v.required = required(length < 0 ? 0 : length);
        return v;
    }
    if (!plan.resumed) {
        // A part of the file, or anything else, is not the file.
        return failed("server answered " + std::to_string(status));
    }
    // With 100 bytes stored the range must start at 100, or appending would leave a gap or repeat
    // bytes; a mismatch restarts. "bytes 100-199/1000" starts correctly but fails, as 199 + 1 is
    // not 1000. With a total of "*" that test cannot be made, and last + 1 serves as the file size
    // unless the plan knows it.
    if (status == 206) {
        auto range = content_range(head.get("content-range"));
        if (encoded || !range || !range->first || *range->first != plan.stored) {
            return restart(); // not the continuation of the stored bytes
        }
        long long span = *range->last - *range->first + 1;
        if (range->total && *range->last + 1 != *range->total) {
            return failed("the range stops short of the end of the file");
        }
        if (length >= 0 && length != span) {
            return failed("content-length disagrees with content-range");
        }
        v.kind = Verdict::Write;
        v.append = true;
        v.stored = plan.stored;
        v.body_length = span;
        v.required = required(*range->last + 1);
        return v;
    }
    if (status == 416) {
        std::optional<long long> known = plan.known_size;
        if (!known) {
            if (auto range = content_range(head.get("content-range"))) {
                known = range->total;
            }
        }
        // Only an exact match is the whole file: a longer one is another file.
        if (known && plan.stored == *known) {
            v.kind = Verdict::Complete;
            v.required = *known;
            return v;
        }
        return restart();
    }
    return failed("server answered " + std::to_string(status));
}

// Makes an offer only for an unencoded 200 with a positive length and "accept-ranges: bytes",
// since slices are cut by byte positions in the file itself.
std::optional<SliceOffer> slice_offer(const ResponseHead &head) {
    std::string error;
    long long length = content_length(head, error);
    const std::string *ranges = head.get("accept-ranges");
    if (head.status != 200 || !error.empty() || length <= 0 || is_encoded(head) || ranges == nullptr ||
        lower(trim(*ranges)) != "bytes") {
        return std::nullopt;
    }
    SliceOffer offer;
    offer.length = length;
    // A weak ETag may not be used in If-Range (RFC 9110 section 13.1.5).
    const std::string *etag_header = head.get("etag");
    // A weak or absent ETag falls back to last-modified; a strong one is kept with its quotes.
    std::string_view etag = etag_header != nullptr ? trim(*etag_header) : std::string_view();
    if (!etag.empty() && etag.substr(0, 2) != "W/") {
        offer.validator = std::string(etag);
    } else if (const std::string *modified = head.get("last-modified"); modified != nullptr) {
        offer.validator = std::string(trim(*modified));
    }
    if (offer.validator.empty()) {
        return std::nullopt; // nothing ties the slices to this version of the file
    }
    return offer;
}

// Folds a missing, invalid or conflicting length and an encoded body into one -1, so callers need
// no error string.
long long announced_length(const ResponseHead &head) {
    std::string error;
    long long length = content_length(head, error);
    return error.empty() && !is_encoded(head) ? length : -1;
}

} // namespace zimra_http
