/*
 * Converts between numbers and text without calling into Python. On the way out, a double is split
 * by std::to_chars into significant digits and a decimal exponent, and the position of the point
 * decides between positional and scientific layout. On the way in, text is trimmed, its sign read
 * and its digits accumulated in one pass that also checks the syntax. The functions share no
 * state.
 */
#include "number_text.hpp"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace zimra_dataset_setup {

void append_float_repr(std::string &out, double value) {
    if (std::isnan(value)) {
        out += "nan";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }
    // The shortest round-trip digits, then placed as repr() places them.
    char buffer[64];
    // With no precision given, to_chars writes the fewest digits that read back as the same
    // double. Negative zero keeps its sign and ends as "-0.0".
    auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific);
    const char *text = buffer;
    const char *end = result.ptr;
    if (*text == '-') {
        out += '-';
        ++text;
    }
    const char *e = static_cast<const char *>(std::memchr(text, 'e', static_cast<std::size_t>(end - text)));
    // A double needs at most 17 significant digits to round-trip, so 32 places are enough.
    char digits[32];
    int count = 0;
    for (const char *at = text; at < e; ++at) {
        if (*at != '.') {
            digits[count++] = *at;
        }
    }
    int exponent = 0;
    const char *digits_of_exponent = e + 1;
    if (*digits_of_exponent == '+') {
        ++digits_of_exponent; // from_chars takes a minus sign only
    }
    std::from_chars(digits_of_exponent, end, exponent);
    int point = exponent + 1; // digits before the decimal point
    // 0.00015 has digits "15" and point -3, so three zeros follow "0."; 1e16 has point 17 and goes
    // to the scientific form.
    if (point > -4 && point <= 16) {
        if (point <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-point), '0');
            out.append(digits, static_cast<std::size_t>(count));
        } else if (point >= count) {
            // 1500.0 arrives as "15" with point 4: two zeros fill the gap before ".0".
            out.append(digits, static_cast<std::size_t>(count));
            out.append(static_cast<std::size_t>(point - count), '0');
            out += ".0";
        } else {
            out.append(digits, static_cast<std::size_t>(point));
            out += '.';
            out.append(digits + point, static_cast<std::size_t>(count - point));
        }
        return;
    }
    out += digits[0];
    if (count > 1) {
        out += '.';
        out.append(digits + 1, static_cast<std::size_t>(count - 1));
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    int shown = std::abs(exponent);
    if (shown < 10) {
        out += '0';
    }
    out += std::to_string(shown);
}

std::string float_repr(double value) {
    std::string text;
    append_float_repr(text, value);
    return text;
}

Whole whole_text(const std::string &text, long long &out) {
    std::size_t begin = 0, end = text.size();
    auto space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f); };
    // Scanned before any parsing, so a non-ASCII byte gives `python` even where the rest is
    // plainly malformed.
    for (char byte : text) {
        if (static_cast<unsigned char>(byte) >= 0x80) {
            return Whole::python; // Unicode digits and spaces: Python decides
        }
    }
    while (begin < end && space(static_cast<unsigned char>(text[begin]))) {
        ++begin;
    }
    while (end > begin && space(static_cast<unsigned char>(text[end - 1]))) {
        --end;
    }
    bool negative = false;
    if (begin < end && (text[begin] == '+' || text[begin] == '-')) {
        negative = text[begin] == '-';
        ++begin;
    }
    if (begin == end) {
        return Whole::fault;
    }
    long long value = 0;
    bool overflow = false;
    bool after_digit = false;
    for (std::size_t i = begin; i < end; ++i) {
        char c = text[i];
        if (c == '_') {
            // Refuses a leading, doubled or trailing underscore: "_1", "1__0" and "1_" are all
            // faults.
            if (!after_digit || i + 1 == end) {
                return Whole::fault;
            }
            after_digit = false;
            continue;
        }
        if (c < '0' || c > '9') {
            return Whole::fault;
        }
        after_digit = true;
        // The loop goes on after an overflow, since a later bad character must still give `fault`.
        if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, c - '0', &value)) {
            overflow = true;
        }
    }
    // The magnitude of LLONG_MIN overflows too, and the clamp then yields exactly that value.
    // `out` is written only here, so other results leave it untouched.
    out = overflow ? (negative ? LLONG_MIN : LLONG_MAX) : (negative ? -value : value);
    return Whole::value;
}


} // namespace zimra_dataset_setup
