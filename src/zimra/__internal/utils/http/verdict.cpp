#include "verdict.hpp"

#include <cctype>
#include <charconv>
#include <stdexcept>

namespace zimra_http {

bool is_redirect(const ResponseHead &head) {
    int s = head.status;
    return (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && head.get("location") != nullptr;
}

bool needs_decoding(const ResponseHead &head) {
    const std::string *encoding = head.get("content-encoding");
    return encoding != nullptr && lower(trim(*encoding)) != "identity";
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char &c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

bool parse_decimal(std::string_view text, unsigned long long &value) {
    text = trim(text);
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && ec == std::errc() && p == text.data() + text.size();
}

namespace {

// "bytes 100-199/1000" -> first byte 100; "bytes */1000" -> total 1000.
std::optional<long long> range_part(const std::string *header, bool total) {
    if (header == nullptr) {
        return std::nullopt;
    }
    std::string_view h = *header;
    auto space = h.find(' ');
    if (space == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view rest = h.substr(space + 1);
    std::string_view part;
    if (total) {
        auto slash = rest.find('/');
        if (slash == std::string_view::npos) {
            return std::nullopt;
        }
        part = rest.substr(slash + 1);
    } else {
        part = rest.substr(0, rest.find('-'));
    }
    unsigned long long value = 0;
    if (!parse_decimal(part, value)) {
        return std::nullopt;
    }
    return static_cast<long long>(value);
}

} // namespace

const std::string *ResponseHead::get(std::string_view name) const {
    for (const auto &[key, value] : headers) {
        if (key == name) {
            return &value;
        }
    }
    return nullptr;
}

// --- what a response means for the file --------------------------------------

Verdict judge(const AttemptPlan &plan, const ResponseHead &head) {
    Verdict v;
    int status = head.status;
    long long length = 0;
    if (const std::string *text = head.get("content-length")) {
        unsigned long long value = 0;
        if (!parse_decimal(*text, value)) {
            throw std::runtime_error("invalid content-length");
        }
        length = static_cast<long long>(value);
    }
    auto required = [&](long long total) { return plan.known_size ? *plan.known_size : total; };
    if (!plan.resumed) {
        if (status < 200 || status > 299) {
            v.reason = "server answered " + std::to_string(status);
            return v;
        }
        v.kind = Verdict::Write;
        v.required = required(length);
        return v;
    }
    if (status == 206) {
        auto first = range_part(head.get("content-range"), false);
        if (first && *first != plan.stored) {
            v.kind = Verdict::Restart;
            return v;
        }
        v.kind = Verdict::Write;
        v.append = true;
        v.stored = plan.stored;
        v.required = required(length + plan.stored);
        return v;
    }
    if (status == 200) {
        v.kind = Verdict::Write;
        v.required = required(length);
        return v;
    }
    if (status == 416) {
        auto known = plan.known_size ? plan.known_size : range_part(head.get("content-range"), true);
        if (known && plan.stored >= *known) {
            v.kind = Verdict::Complete;
            v.required = *known;
        } else {
            v.kind = Verdict::Restart;
        }
        return v;
    }
    v.reason = "server answered " + std::to_string(status);
    return v;
}

} // namespace zimra_http
