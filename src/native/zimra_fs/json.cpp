/*
 * Reads JSON text in one forward pass and hands each value to a sink as it is met. A templated
 * parser pulls bytes from an input, either a whole text in memory or blocks that replace one
 * another, and its sink either builds a full document or keeps one member of the top-level object.
 * Strings and oversized integers are decoded into the text store the sink offers, then recorded by
 * their start offset, so the bytes must be appended before the node is added. Lookups and copies
 * then work on the finished flat array of nodes.
 */
#include "json.hpp"

#include "descriptors.hpp"
#include "names.hpp"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fcntl.h>
#include <locale.h>
#include <unistd.h>

namespace zfs {

namespace {

// Past this many bytes the document's 32-bit offsets could not hold a text.
constexpr std::size_t largest_text = std::numeric_limits<std::uint32_t>::max() / 2;

// Takes an int so that the -1 which peek() gives at the end of the text can be passed straight in
// and counts as no digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// The value of a hex digit, or -1 for anything else, which includes the -1 that get() returns at
// the end of the text.
int hex_value(int c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// UTF-8 of a code point; a surrogate gets the three bytes of its own.
void append_utf8(std::string &out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xc0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
        // U+20AC becomes e2 82 ac here. Surrogates fall into this range too: a lone U+D800 becomes
        // ed a0 80, which strict UTF-8 does not allow, so string() must not run its UTF-8 check
        // over decoded escapes.
        out += static_cast<char>(0xe0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    }
}

bool is_high_surrogate(std::uint32_t code) { return code >= 0xd800 && code <= 0xdbff; }
bool is_low_surrogate(std::uint32_t code) { return code >= 0xdc00 && code <= 0xdfff; }

// The end of the run of string bytes from `p` that need no care: no quote,
// backslash or control character; sixteen bytes at a time where the
// processor has SSE2 (every x86-64 one), else eight. `high` is set when the
// run holds a byte past ASCII.
const char *plain_run(const char *p, const char *end, bool &high) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), last_control = _mm_set1_epi8(0x1f);
    while (end - p >= 16) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        // SSE2 has no unsigned "less than" for bytes, so control characters are found through the
        // maximum: max(byte, 0x1f) equals 0x1f just when the byte is 0x1f or lower. Bytes from
        // 0x80 up stay above it because the maximum is unsigned.
        __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                                     _mm_cmpeq_epi8(_mm_max_epu8(bytes, last_control), last_control));
        unsigned stop_mask = static_cast<unsigned>(_mm_movemask_epi8(stops));
        unsigned high_mask = static_cast<unsigned>(_mm_movemask_epi8(bytes));
        if (stop_mask != 0) {
            // Keeps the mask bits below the first stop: with the stop at byte 5 this is binary
            // 11111. Bytes past the stop are not part of the run and must not set `high`.
            unsigned before = (1u << __builtin_ctz(stop_mask)) - 1;
            high = high || (high_mask & before) != 0;
            return p + __builtin_ctz(stop_mask);
        }
        high = high || high_mask != 0;
        p += 16;
    }
#else
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    std::uint64_t seen = 0;
    while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        // Eight bytes tested at once: subtracting borrows into a byte's top bit when it is below
        // 0x20, or, after the xor, when it equals the quote or backslash. A borrow may also flag a
        // neighbour of a real stop, so a hit tells only that the word holds one; the loop below
        // finds which byte it is.
        std::uint64_t stops =
            ((word - ones * 0x20) & ~word & highs) | has_zero(word ^ (ones * '"')) | has_zero(word ^ (ones * '\\'));
        // The word is left unconsumed and out of `seen`, so the byte loop goes over it again and
        // counts only the high bytes that come before the stop.
        if (stops != 0) {
            break;
        }
        seen |= word & highs;
        p += 8;
    }
    high = high || seen != 0;
#endif
    // Finishes the last few bytes of the input, too few for a full step, and without SSE2 also the
    // word that held a stop.
    for (; p < end; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20) {
            break;
        }
        high = high || c >= 0x80;
    }
    return p;
}

// A float's text as float() reads it. std::from_chars gives no value past a
// double's range; strtod in the C locale does (infinite, zero or subnormal,
// correctly rounded, as Python's own reading).
double real_of(std::string_view text, bool &in_range) {
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Not in range means a value such as 1e999, which strtod_l below turns into infinity. The
    // caller learns of it through this flag and marks the document as not plain.
    in_range = error == std::errc();
    if (in_range) {
        return value;
    }
    // Made once, on the first such number, and kept for the life of the process. With the
    // process's own locale a decimal comma could make strtod stop at the point.
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    // strtod_l needs a terminating zero, which the view into the text does not have.
    std::string copy(text);
    return ::strtod_l(copy.c_str(), nullptr, c_locale);
}

// The whole text, in memory.
struct WholeText {
    // The parser got its pointers to the whole text when it was made, so reaching their end is the
    // end of the input.
    bool more(const char *&, const char *&) { return false; }
};

// A text that comes a block at a time: each refill replaces the last block.
class Blocks {
public:
    explicit Blocks(std::function<bool(std::string &)> refill) : refill_(std::move(refill)) {}
    // Points `p` and `end` at the next block. Pointers into the last block are void after this
    // call, even when it returns false, so the parser must have copied what it still needs. An
    // empty block counts as the end of the text.
    bool more(const char *&p, const char *&end) {
        buffer_.clear();
        if (!refill_(buffer_) || buffer_.empty()) {
            return false;
        }
        p = buffer_.data();
        end = p + buffer_.size();
        return true;
    }

private:
    std::function<bool(std::string &)> refill_;
    std::string buffer_;
};

// The grammar, once. `Sink` takes the values as they are read (a document's
// Builder, or a filter that keeps one member); strings and big integers are
// decoded into its texts(), so no value needs the bytes of an earlier block.
template <class Input, class Sink> class Parser {
public:
    // Without a text both pointers start out null and equal, so the first fill() asks the input
    // for a block.
    Parser(Input &input, Sink &sink, int deepest) : in_(input), out_(sink), deepest_(deepest) {}
    Parser(Input &input, Sink &sink, int deepest, std::string_view text)
        : in_(input), out_(sink), p_(text.data()), end_(text.data() + text.size()), deepest_(deepest) {}

    bool document() {
        skip_space();
        if (!value(0)) {
            return false;
        }
        skip_space();
        // Only white space may follow the value: "1 2" is refused. With blocks this also means
        // that the input is read to its end before the document counts as good.
        return peek() < 0;
    }
    bool too_deep() const { return too_deep_; }

private:
    // True when a byte is ready at p_, fetching the next block if the current one is used up.
    // Every read of *p_ must come after this or after an own check against end_.
    bool fill() { return p_ < end_ || in_.more(p_, end_); }
    // The byte goes through unsigned char so that 0xff stays 255 and is not mistaken for the -1
    // that marks the end.
    int peek() { return fill() ? static_cast<unsigned char>(*p_) : -1; }
    int get() { return fill() ? static_cast<unsigned char>(*p_++) : -1; }
    void skip_space() {
        while (fill() && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) {
            ++p_;
        }
    }
    // Takes the word byte by byte through get(), so it may be split between two blocks. On a
    // mismatch the bytes are already consumed, which is fine since a false ends the whole parse.
    bool literal(const char *word) {
        for (const char *c = word; *c != '\0'; ++c) {
            if (get() != static_cast<unsigned char>(*c)) {
                return false;
            }
        }
        return true;
    }
    bool constant(const char *word, double value) {
        if (!literal(word)) {
            return false;
        }
        out_.real(value);
        out_.not_plain();
        return true;
    }

    // Picks the rule from the next byte without consuming it. `depth` is the number of containers
    // around the value: a top-level array is opened with depth 1, so a `deepest` of 1 lets [1]
    // through and refuses [[1]].
    bool value(int depth) {
        constexpr double infinity = std::numeric_limits<double>::infinity();
        switch (peek()) {
        case '{':
            return object(depth + 1);
        case '[':
            return array(depth + 1);
        case '"': {
            std::size_t start = 0;
            if (!string(start)) {
                return false;
            }
            out_.text(Json::Type::string, start);
            return true;
        }
        case 't':
            // The sink hears of the value only after the whole word matched; the comma expression
            // then makes the result true.
            return literal("true") && (out_.boolean(true), true);
        case 'f':
            return literal("false") && (out_.boolean(false), true);
        case 'n':
            return literal("null") && (out_.null(), true);
        case 'N':
            return constant("NaN", std::numeric_limits<double>::quiet_NaN());
        case 'I':
            return constant("Infinity", infinity);
        default:
            // Everything else lands here, the end of the text and a stray "]" or "," included;
            // number() refuses them because no digit follows.
            return number();
        }
    }

    // Digits from here on, into the number's text; false when there is none.
    bool digits(std::string &text) {
        if (!is_digit(peek())) {
            return false;
        }
        while (is_digit(peek())) {
            text += static_cast<char>(get());
        }
        return true;
    }

    // A number, read where it lies when the whole text is in memory, else
    // copied as it comes.
    bool number() {
        if constexpr (std::is_same_v<Input, WholeText>) {
            const char *q = p_;
            auto digit_at = [&](const char *at) { return at < end_ && is_digit(*at); };
            auto skip_digits = [&] {
                if (!digit_at(q)) {
                    return false;
                }
                while (digit_at(q)) {
                    ++q;
                }
                return true;
            };
            // Steps over the sign by adding the truth value of the test, 0 or 1. p_ itself stays
            // at the start of the number until it has been read whole.
            q += q < end_ && *q == '-';
            if (q < end_ && *q == 'I') {
                // p_ has not moved, so the copying reader starts again from the minus sign.
                return number_copied(); // -Infinity
            }
            // A leading zero stands alone: of "012" only the 0 is taken, and whoever reads on
            // refuses the 1 that follows.
            if (q < end_ && *q == '0') {
                ++q;
            } else if (!skip_digits()) {
                return false;
            }
            bool whole = true;
            if (q < end_ && *q == '.') {
                whole = false;
                ++q;
                if (!skip_digits()) {
                    return false;
                }
            }
            if (q < end_ && (*q == 'e' || *q == 'E')) {
                whole = false;
                ++q;
                q += q < end_ && (*q == '+' || *q == '-');
                if (!skip_digits()) {
                    return false;
                }
            }
            std::string_view text(p_, static_cast<std::size_t>(q - p_));
            p_ = q;
            return number_value(text, whole);
        } else {
            return number_copied();
        }
    }

    bool number_copied() {
        // One buffer serves all numbers of the parse, so its capacity is reused. The digits have
        // to be copied because a number may run over the end of a block.
        std::string &text = number_;
        text.clear();
        if (peek() == '-') {
            text += static_cast<char>(get());
            if (peek() == 'I') {
                return constant("Infinity", -std::numeric_limits<double>::infinity());
            }
        }
        if (peek() == '0') {
            text += static_cast<char>(get());
        } else if (!digits(text)) {
            return false;
        }
        bool whole = true;
        if (peek() == '.') {
            whole = false;
            text += static_cast<char>(get());
            if (!digits(text)) {
                return false;
            }
        }
        if (peek() == 'e' || peek() == 'E') {
            whole = false;
            text += static_cast<char>(get());
            if (peek() == '+' || peek() == '-') {
                text += static_cast<char>(get());
            }
            if (!digits(text)) {
                return false;
            }
        }
        return number_value(text, whole);
    }

    // The value of a number's text: an integer of any size, or a float.
    bool number_value(std::string_view text, bool whole) {
        const char *first = text.data();
        const char *last = first + text.size();
        if (!whole) {
            bool in_range = true;
            out_.real(real_of(text, in_range));
            if (!in_range) {
                out_.not_plain();
            }
            return true;
        }
        long long integer = 0;
        if (auto [end, error] = std::from_chars(first, last, integer); error == std::errc()) {
            out_.integer(integer);
            return true;
        }
        unsigned long long unsigned_integer = 0;
        if (auto [end, error] = std::from_chars(first, last, unsigned_integer); error == std::errc()) {
            out_.unsigned_integer(unsigned_integer);
            return true;
        }
        std::string &texts = out_.texts();
        std::size_t start = texts.size();
        texts += text;
        out_.text(Json::Type::big_integer, start);
        out_.not_plain();
        return true;
    }

    bool hex4(std::uint32_t &code) {
        code = 0;
        for (int i = 0; i < 4; ++i) {
            int digit = hex_value(get());
            if (digit < 0) {
                return false;
            }
            code = (code << 4) | static_cast<std::uint32_t>(digit);
        }
        return true;
    }

    // The escape after a backslash, decoded into `texts`. A high surrogate
    // takes the escaped low one right after it; any other escape there
    // leaves it alone, and is read in its turn.
    bool escape(std::string &texts) {
        std::uint32_t pending = 0; // a high surrogate waiting for its low one
        for (;;) {
            static constexpr char names[] = "\"\\/bfnrt";
            static constexpr char meanings[] = "\"\\/\b\f\n\r\t";
            int escaped = get();
            // The test for a positive byte matters: strchr also finds the terminating zero, so a
            // zero byte after a backslash would otherwise pass as a known escape.
            const char *simple = escaped > 0 ? std::strchr(names, escaped) : nullptr;
            if (escaped != 'u' && simple == nullptr) {
                return false;
            }
            std::uint32_t code = 0;
            if (escaped == 'u' && !hex4(code)) {
                return false;
            }
            if (pending != 0) {
                if (escaped == 'u' && is_low_surrogate(code)) {
                    // Joins the two halves, ten bits from each: d83d and de00 give 0x10000 + (0x3d
                    // << 10) + 0x200 = 0x1f600.
                    append_utf8(texts, 0x10000 + ((pending - 0xd800) << 10) + (code - 0xdc00));
                    return true;
                }
                // No low half came, so the waiting one is written alone. The escape just read is
                // still handled below, and may itself be a high surrogate that starts to wait.
                append_utf8(texts, pending);
                out_.not_plain();
                pending = 0;
            }
            if (escaped != 'u') {
                // The two tables run in step: "n" is at index 5 of `names`, and index 5 of
                // `meanings` is the newline.
                texts += meanings[simple - names];
                return true;
            }
            // The backslash is consumed here because each round of the loop starts right after
            // one. A high surrogate followed by anything else cannot form a pair and is written
            // alone below.
            if (is_high_surrogate(code) && peek() == '\\') {
                get();
                pending = code;
                continue;
            }
            if (is_high_surrogate(code) || is_low_surrogate(code)) {
                out_.not_plain();
            }
            append_utf8(texts, code);
            return true;
        }
    }

    // A string, its opening quote next, decoded at the end of texts() from
    // `start` on.
    bool string(std::size_t &start) {
        get();
        std::string &texts = out_.texts();
        start = texts.size();
        std::size_t raw = start; // where the raw bytes since the last escape start
        bool high = false;
        // Checks only the raw bytes since the last escape, as an escape may have put a lone
        // surrogate before them. The check runs on the collected text, not on the block, so a
        // character split between two blocks is seen whole. Runs of pure ASCII skip it.
        auto raw_valid = [&] { return !high || valid_utf8(std::string_view(texts).substr(raw)); };
        for (;;) {
            if (!fill()) {
                return false;
            }
            const char *run_end = plain_run(p_, end_, high);
            texts.append(p_, static_cast<std::size_t>(run_end - p_));
            p_ = run_end;
            // The block ended inside the string, not at a byte that stops the run: fetch the next
            // one and go on.
            if (p_ == end_) {
                continue;
            }
            char c = *p_++;
            if (c == '"') {
                return raw_valid();
            }
            if (c != '\\' || !raw_valid() || !escape(texts)) {
                return false; // a raw control character, text that is not UTF-8, a bad escape
            }
            raw = texts.size();
            high = false;
        }
    }

    // An array or an object: its elements (for an object, its members)
    // between commas up to `closing`.
    template <class Element> bool container(int depth, Json::Type type, char closing, Element element) {
        // Checked before the node is opened and before any deeper recursion, so `deepest` also
        // bounds the stack that parsing uses. The flag lets parse() tell this refusal from
        // malformed text.
        if (depth > deepest_) {
            too_deep_ = true;
            return false;
        }
        std::uint32_t node = out_.open(type);
        get();
        skip_space();
        std::uint32_t count = 0;
        if (peek() == closing) {
            get();
        } else {
            for (;;) {
                skip_space();
                // After a comma an element has to follow, so "[1,]" is refused: the closing
                // bracket is no value.
                if (!element()) {
                    return false;
                }
                ++count;
                skip_space();
                int c = get();
                if (c == closing) {
                    break;
                }
                if (c != ',') {
                    return false;
                }
            }
        }
        // `count` is the number of elements, and for an object that of its members, each of which
        // is a key and a value.
        out_.close(node, count);
        return true;
    }

    bool array(int depth) {
        return container(depth, Json::Type::array, ']', [&] { return value(depth); });
    }

    bool object(int depth) {
        return container(depth, Json::Type::object, '}', [&] {
            std::size_t start = 0;
            if (peek() != '"' || !string(start)) {
                return false;
            }
            // Told before the value is read: a sink may reuse the key's text for the next string,
            // as MemberSink does with its scratch text.
            out_.key(start);
            skip_space();
            if (get() != ':') {
                return false;
            }
            skip_space();
            return value(depth);
        });
    }

    Input &in_;
    Sink &out_;
    const char *p_ = nullptr;
    const char *end_ = nullptr;
    int deepest_;
    bool too_deep_ = false;
    std::string number_;
};

// The parser's sink for a whole document.
class DocumentSink : public Json::Builder {
public:
    using Json::Builder::Builder;
    // In a document a key is a plain string node directly before its value, the layout that
    // Json::Value::member walks.
    void key(std::size_t start) { text(Json::Type::string, start); }
};

// The parser's sink that keeps one member of the top-level object: its
// value goes to a document, everything else only through the grammar.
class MemberSink {
public:
    explicit MemberSink(std::string_view name) : name_(name) {}

    void null() { keep([](Json::Builder &b) { b.null(); }); }
    void boolean(bool value) { keep([&](Json::Builder &b) { b.boolean(value); }); }
    void integer(long long value) { keep([&](Json::Builder &b) { b.integer(value); }); }
    void unsigned_integer(unsigned long long value) { keep([&](Json::Builder &b) { b.unsigned_integer(value); }); }
    void real(double value) { keep([&](Json::Builder &b) { b.real(value); }); }
    void not_plain() {
        if (keeping_) {
            builder_.not_plain();
        }
    }
    // Text of the wanted value goes straight into the document. All other text, the top-level keys
    // included, goes to a scratch string emptied at each call, so skipping a large file does not
    // gather its strings. The parser must therefore ask once per string and hold on to the
    // reference.
    std::string &texts() {
        if (keeping_ || wanted_) {
            return builder_.texts();
        }
        scratch_.clear();
        return scratch_;
    }
    void text(Json::Type type, std::size_t start) { keep([&](Json::Builder &b) { b.text(type, start); }); }
    void key(std::size_t start) {
        if (keeping_) {
            // Compared after decoding, so a name spelled with escapes matches too. Depth 1 limits
            // the match to the top-level object: in {"b":{"a":1}} the inner "a" is met at depth 2
            // and passed over.
            builder_.text(Json::Type::string, start);
        } else if (depth_ == 1 && std::string_view(scratch_).substr(start) == name_) {
            // A repeated name starts over: the last value is the one.
            value_ = Json();
            wanted_ = true;
        }
    }
    // Depth counts every container, kept or not. For the member "a" of {"a":{"b":[1]}} the inner
    // object opens at depth 2, which becomes kept_depth_; closing the array at depth 3 changes
    // nothing, and closing the object at depth 2 ends the keeping. The node number 0 returned for
    // skipped containers is never used, as close() ignores it unless keeping.
    std::uint32_t open(Json::Type type) {
        if (depth_++ == 0) {
            top_is_object_ = type == Json::Type::object;
        }
        if (wanted_ && !keeping_) {
            start_keeping();
            kept_depth_ = depth_;
        }
        return keeping_ ? builder_.open(type) : 0;
    }
    void close(std::uint32_t node, std::uint32_t count) {
        if (keeping_) {
            builder_.close(node, count);
            if (depth_ == kept_depth_) {
                keeping_ = false;
            }
        }
        --depth_;
    }

    // Moves the value out, so it is to be called once, after the parse has succeeded.
    JsonMember result() {
        JsonMember member;
        // A value past the document's 32-bit offsets is left unread.
        member.found = found_ && top_is_object_ && builder_.texts().size() < largest_text;
        if (member.found) {
            member.value = std::move(value_);
        }
        return member;
    }

private:
    // A value: the one kept, or part of it, or nothing to keep.
    template <class Add> void keep(Add add) {
        // A scalar right after the wanted name is the whole value, so keeping starts and ends
        // around this one call. Containers go through open() and close() instead.
        if (wanted_ && !keeping_) {
            start_keeping();
            add(builder_);
            keeping_ = false;
            return;
        }
        if (keeping_) {
            add(builder_);
        }
    }
    void start_keeping() {
        wanted_ = false;
        keeping_ = true;
        found_ = true;
    }

    std::string_view name_;
    Json value_;
    // Bound to value_, which has to be declared before it. A repeated name assigns a fresh Json to
    // value_ and leaves the object in place, so the builder goes on filling the same one.
    Json::Builder builder_{value_};
    std::string scratch_;
    int depth_ = 0;
    int kept_depth_ = 0;
    bool top_is_object_ = false;
    bool wanted_ = false;
    bool keeping_ = false;
    bool found_ = false;
};

// Any error in the text, even after the member was read whole, gives a default JsonMember. Reading
// on to the end is needed anyway, since a later member of the same name replaces the earlier one.
JsonMember scan(Blocks &blocks, std::string_view name, int deepest) {
    MemberSink sink(name);
    Parser<Blocks, MemberSink> parser(blocks, sink, deepest);
    if (!parser.document()) {
        return JsonMember();
    }
    return sink.result();
}

} // namespace

// The text is whatever lies from `start` to the end of the store, so call this right after
// appending it and before anything else is appended.
void Json::Builder::text(Type type, std::size_t start) {
    std::uint32_t node = add(type);
    doc_.nodes_[node].text_start = static_cast<std::uint32_t>(start);
    doc_.nodes_[node].text_size = static_cast<std::uint32_t>(doc_.texts_.size() - start);
}

bool Json::parse(std::string_view text, int deepest) {
    nodes_.clear();
    texts_.clear();
    plain_ = true;
    refusal_ = Refusal::none;
    // Refused up front, before any offset is cast to 32 bits.
    if (text.size() >= largest_text) {
        refusal_ = Refusal::too_large;
        return false;
    }
    // Reserved, not touched: the pages that stay unused cost nothing, and
    // neither array is copied as it grows.
    nodes_.reserve(text.size() / 6 + 4);
    texts_.reserve(text.size());
    WholeText whole;
    DocumentSink sink(*this);
    Parser<WholeText, DocumentSink> parser(whole, sink, deepest, text);
    if (!parser.document()) {
        refusal_ = parser.too_deep() ? Refusal::too_deep : Refusal::malformed;
        nodes_.clear();
        texts_.clear();
        return false;
    }
    return true;
}

// Walks the keys in order and jumps over each value by its `end`. In {"a":[1,2],"b":3} the nodes
// are 0 the object, 1 "a", 2 the array, 3 and 4 its numbers, 5 "b", 6 the 3; the array's end is 5,
// so the walk goes from 1 to 5. `out` is left alone when the key is not there.
bool Json::Value::member(std::string_view key, Value &out) const {
    if (!is_object()) {
        return false;
    }
    bool found = false;
    std::uint32_t at = index_ + 1;
    const std::uint32_t stop = node().end;
    while (at < stop) {
        std::uint32_t value = at + 1; // the key is one node
        if (doc_->text(doc_->nodes_[at]) == key) {
            out = Value(doc_, value);
            found = true; // a later one of the same name wins
        }
        at = doc_->nodes_[value].end;
    }
    return found;
}

void Json::copy_into(Builder &builder, Value value) const {
    switch (value.type()) {
    case Type::null:
        builder.null();
        return;
    case Type::boolean:
        builder.boolean(value.boolean());
        return;
    case Type::integer:
        builder.integer(value.integer());
        return;
    case Type::unsigned_integer:
        builder.unsigned_integer(value.unsigned_integer());
        return;
    case Type::real:
        builder.real(value.real());
        return;
    case Type::big_integer:
    case Type::string: {
        std::size_t start = builder.texts().size();
        builder.texts().append(value.text());
        builder.text(value.type(), start);
        return;
    }
    case Type::array:
    case Type::object: {
        std::uint32_t node = builder.open(value.type());
        for (Value inner : value) {
            copy_into(builder, inner);
        }
        builder.close(node, value.size());
        return;
    }
    }
}

Json Json::copy_of(Value value) const {
    Json copy;
    Builder builder(copy);
    copy_into(builder, value);
    // The flag belongs to the whole source document, so a copy can be marked not plain because of
    // something outside the copied value.
    copy.plain_ = plain_;
    return copy;
}

JsonMember read_top_member(const std::string &path, std::string_view name, int deepest,
                           const std::function<bool()> &stopped) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a pipe. A folder opens
    // without complaint and is reported by the first read, with EISDIR.
    Fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) {
        JsonMember failed;
        failed.error = errno;
        return failed;
    }
    int error = 0;
    Blocks blocks([&](std::string &buffer) {
        // Asked before each block, so a stop takes effect after at most one more mebibyte of
        // parsing.
        if (stopped && stopped()) {
            error = ECANCELED;
            return false;
        }
        buffer.resize(1 << 20);
        std::size_t got = 0;
        error = read_up_to(file.get(), buffer.data(), buffer.size(), got);
        buffer.resize(got);
        return error == 0 && got > 0;
    });
    JsonMember result = scan(blocks, name, deepest);
    // To the parser a failed read or a stop looks like the end of the text, and what came before
    // may even be a complete document. The error therefore goes first and the result is dropped.
    if (error != 0) {
        JsonMember failed;
        failed.error = error;
        return failed;
    }
    return result;
}

JsonMember scan_top_member(std::string_view text, std::string_view name, int deepest, std::size_t block) {
    std::size_t given = 0;
    Blocks blocks([&](std::string &buffer) {
        // The parser may ask again after the end, as a number there is followed by looks for a
        // digit, a point and an exponent, so this has to keep answering false.
        if (given >= text.size()) {
            return false;
        }
        // A `block` of 0 hands over the whole text at once; otherwise 10 bytes with a block of 4
        // come as 4, 4 and 2.
        std::size_t size = std::min(block == 0 ? text.size() : block, text.size() - given);
        buffer.append(text.substr(given, size));
        given += size;
        return true;
    });
    return scan(blocks, name, deepest);
}

} // namespace zfs
