/*
 * Parses JSON by recursive descent into a flat array of nodes, laid out in the order the values
 * appear, a container before its contents. Each node records the index just past everything inside
 * it, so member() and the iterators step over a nested value in one move. Decoded strings are
 * appended to one shared buffer, and nodes keep offsets into it. A failed parse leaves the nodes
 * made so far in place, so root() is meaningful only after parse() has returned true.
 */
#include "label_json.hpp"

#include <zimra_fs/names.hpp>

#include <charconv>
#include <limits>
#include <system_error>

namespace zimra_dataset_setup {

namespace {

// Nesting deeper than this is left to Python.
constexpr int deepest = 200;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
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

// Writes one to four bytes by the size of the code: U+00E9 becomes c3 a9. Surrogates must be
// joined or refused beforehand, as string() does, since they are not checked here.
void append_utf8(std::string &out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xc0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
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

} // namespace

// `at_` is the one cursor that these methods share: each starts at its value's first character
// and, on success, leaves the cursor just past its last. A false result ends the whole parse, so
// nothing is rolled back.
class LabelJson::Parser {
public:
    Parser(LabelJson &doc, std::string_view text) : doc_(doc), text_(text) {}

    bool document() {
        if (!value(0)) {
            return false;
        }
        skip_space();
        // Only white space may follow the root value; "[1] x" is refused.
        return at_ == text_.size();
    }

private:
    void skip_space() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '\t')) {
            ++at_;
        }
    }
    bool literal(std::string_view word) {
        // substr() shortens at the end of the text, so a word cut off there compares unequal
        // instead of being read past.
        if (text_.substr(at_, word.size()) != word) {
            return false;
        }
        at_ += word.size();
        return true;
    }
    // Gives an index, not a reference, because adding the values inside a container may move the
    // array.
    std::uint32_t add(Type type) {
        doc_.nodes_.emplace_back();
        doc_.nodes_.back().type = type;
        return static_cast<std::uint32_t>(doc_.nodes_.size() - 1);
    }
    // Must come after everything inside the node has been added. For {"a":[1,2]} the nodes are
    // object, key, array, 1 and 2, with ends 5, 2, 5, 4 and 5.
    void close(std::uint32_t node) { doc_.nodes_[node].end = static_cast<std::uint32_t>(doc_.nodes_.size()); }

    bool value(int depth) {
        skip_space();
        if (at_ >= text_.size()) {
            return false;
        }
        switch (text_[at_]) {
        case '{':
            // Only containers add to the depth: the root one is at 1, and the limit, which also
            // bounds this recursion, lets 200 nest and refuses the next.
            return object(depth + 1);
        case '[':
            return array(depth + 1);
        case '"': {
            std::uint32_t node = add(Type::string);
            if (!string(node)) {
                return false;
            }
            close(node);
            return true;
        }
        case 't':
        case 'f': {
            std::uint32_t node = add(Type::boolean);
            doc_.nodes_[node].flag = text_[at_] == 't';
            if (!literal(text_[at_] == 't' ? "true" : "false")) {
                return false;
            }
            close(node);
            return true;
        }
        case 'n': {
            std::uint32_t node = add(Type::null);
            if (!literal("null")) {
                return false;
            }
            close(node);
            return true;
        }
        default:
            return number();
        }
    }

    bool number() {
        std::size_t start = at_;
        bool negative = at_ < text_.size() && text_[at_] == '-';
        if (negative) {
            ++at_;
        }
        if (at_ >= text_.size() || !is_digit(text_[at_])) {
            return false; // NaN, Infinity and the like: Python's reader decides
        }
        // A leading zero ends the whole part, so "01" stops after the 0, and the caller refuses
        // the 1 it finds where a comma, a bracket or the end should be.
        if (text_[at_] == '0') {
            ++at_;
        } else {
            while (at_ < text_.size() && is_digit(text_[at_])) {
                ++at_;
            }
        }
        // The spelling decides the type, not the value: 1.0 and 1e3 become reals.
        bool whole = true;
        if (at_ < text_.size() && text_[at_] == '.') {
            whole = false;
            ++at_;
            if (at_ >= text_.size() || !is_digit(text_[at_])) {
                return false;
            }
            while (at_ < text_.size() && is_digit(text_[at_])) {
                ++at_;
            }
        }
        if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
            whole = false;
            ++at_;
            if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) {
                ++at_;
            }
            if (at_ >= text_.size() || !is_digit(text_[at_])) {
                return false;
            }
            while (at_ < text_.size() && is_digit(text_[at_])) {
                ++at_;
            }
        }
        const char *first = text_.data() + start;
        const char *last = text_.data() + at_;
        if (whole) {
            long long integer = 0;
            // A number too large for long long is tried again as unsigned: 9223372036854775808,
            // one past the signed maximum, is kept that way. A negative one out of range has no
            // second try.
            auto [end, error] = std::from_chars(first, last, integer);
            if (error == std::errc() && end == last) {
                std::uint32_t node = add(Type::integer);
                // The number fields share a union, so the type set by add() is what tells a reader
                // which of them holds the value.
                doc_.nodes_[node].integer = integer;
                close(node);
                return true;
            }
            unsigned long long unsigned_integer = 0;
            if (!negative) {
                auto [u_end, u_error] = std::from_chars(first, last, unsigned_integer);
                if (u_error == std::errc() && u_end == last) {
                    std::uint32_t node = add(Type::unsigned_integer);
                    doc_.nodes_[node].unsigned_integer = unsigned_integer;
                    close(node);
                    return true;
                }
            }
            return false; // past 64 bits: Python's integers
        }
        double real = 0;
        auto [end, error] = std::from_chars(first, last, real);
        if (error != std::errc() || end != last) {
            return false; // past what a double holds, or down to nothing
        }
        std::uint32_t node = add(Type::real);
        doc_.nodes_[node].real = real;
        close(node);
        return true;
    }

    // A string (or a key), its opening quote next, decoded into the texts.
    bool string(std::uint32_t node) {
        ++at_;
        std::string &texts = doc_.texts_;
        // An offset is kept rather than a view, as the buffer may move while it grows.
        std::size_t start = texts.size();
        std::size_t raw_start = at_;
        for (;;) {
            if (at_ >= text_.size()) {
                return false;
            }
            char c = text_[at_];
            if (c == '"') {
                break;
            }
            // Control characters must be escaped in JSON. Without the cast, the bytes of non-ASCII
            // text would be negative where char is signed, and be refused too.
            if (static_cast<unsigned char>(c) < 0x20) {
                return false;
            }
            if (c != '\\') {
                ++at_;
                continue;
            }
            // Plain characters are copied in runs: `raw_start` marks the first one not yet copied,
            // and it is set past each escape once that has been decoded.
            texts.append(text_.substr(raw_start, at_ - raw_start));
            ++at_;
            if (at_ >= text_.size()) {
                return false;
            }
            char escaped = text_[at_++];
            switch (escaped) {
            case '"': texts += '"'; break;
            case '\\': texts += '\\'; break;
            case '/': texts += '/'; break;
            case 'b': texts += '\b'; break;
            case 'f': texts += '\f'; break;
            case 'n': texts += '\n'; break;
            case 'r': texts += '\r'; break;
            case 't': texts += '\t'; break;
            case 'u': {
                std::uint32_t code = 0;
                if (!hex4(code)) {
                    return false;
                }
                if (code >= 0xd800 && code <= 0xdbff) {
                    std::uint32_t low = 0;
                    if (text_.substr(at_, 2) != "\\u") {
                        return false; // a lone surrogate: Python's reader decides
                    }
                    at_ += 2;
                    if (!hex4(low) || low < 0xdc00 || low > 0xdfff) {
                        return false;
                    }
                    // The pair d83d de00 gives 0x10000 + (0x3d << 10) + 0x200 = 0x1f600, one code
                    // written as four bytes.
                    code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
                } else if (code >= 0xdc00 && code <= 0xdfff) {
                    return false;
                }
                append_utf8(texts, code);
                break;
            }
            default:
                return false;
            }
            raw_start = at_;
        }
        texts.append(text_.substr(raw_start, at_ - raw_start));
        ++at_;
        std::string_view decoded = std::string_view(texts).substr(start);
        // Checked once on the finished string, since bytes outside escapes were copied as they
        // came.
        if (!zfs::valid_utf8(decoded)) {
            return false;
        }
        doc_.nodes_[node].text_start = static_cast<std::uint32_t>(start);
        doc_.nodes_[node].text_size = static_cast<std::uint32_t>(decoded.size());
        return true;
    }

    // Shifts digits into `code`, which the caller must have set to zero.
    bool hex4(std::uint32_t &code) {
        if (at_ + 4 > text_.size()) {
            return false;
        }
        for (int i = 0; i < 4; ++i) {
            int digit = hex_value(text_[at_++]);
            if (digit < 0) {
                return false;
            }
            code = (code << 4) | static_cast<std::uint32_t>(digit);
        }
        return true;
    }

    bool array(int depth) {
        if (depth > deepest) {
            return false;
        }
        std::uint32_t node = add(Type::array);
        ++at_;
        skip_space();
        if (at_ < text_.size() && text_[at_] == ']') {
            ++at_;
            close(node);
            return true;
        }
        std::uint32_t count = 0;
        for (;;) {
            // After a comma a value has to follow: in "[1,]" the bracket reaches number(), which
            // refuses it.
            if (!value(depth)) {
                return false;
            }
            ++count;
            skip_space();
            if (at_ >= text_.size()) {
                return false;
            }
            char c = text_[at_++];
            if (c == ']') {
                break;
            }
            if (c != ',') {
                return false;
            }
        }
        // Counts direct elements only, so it differs from the number of nodes up to `end` as soon
        // as one element is itself a container with contents.
        doc_.nodes_[node].size = count;
        close(node);
        return true;
    }

    bool object(int depth) {
        if (depth > deepest) {
            return false;
        }
        std::uint32_t node = add(Type::object);
        ++at_;
        skip_space();
        if (at_ < text_.size() && text_[at_] == '}') {
            ++at_;
            close(node);
            return true;
        }
        std::uint32_t count = 0;
        for (;;) {
            skip_space();
            // Looked for after each comma as well, so {"a":1,} is refused.
            if (at_ >= text_.size() || text_[at_] != '"') {
                return false;
            }
            // A key is a string node of its own, directly before its value. member() relies on
            // this order, and the object's size counts pairs, not nodes.
            std::uint32_t key = add(Type::string);
            if (!string(key)) {
                return false;
            }
            close(key);
            skip_space();
            if (at_ >= text_.size() || text_[at_] != ':') {
                return false;
            }
            ++at_;
            if (!value(depth)) {
                return false;
            }
            ++count;
            skip_space();
            if (at_ >= text_.size()) {
                return false;
            }
            char c = text_[at_++];
            if (c == '}') {
                break;
            }
            if (c != ',') {
                return false;
            }
        }
        doc_.nodes_[node].size = count;
        close(node);
        return true;
    }

    LabelJson &doc_;
    std::string_view text_;
    std::size_t at_ = 0;
};

bool LabelJson::parse(std::string_view text) {
    // The document can be used again, but Values and text views taken from an earlier parse no
    // longer hold.
    nodes_.clear();
    texts_.clear();
    // Node indexes and text offsets are 32 bits wide. A text makes no more nodes than it has
    // characters, and no string grows when decoded, so this bound keeps both in range.
    if (text.size() >= std::numeric_limits<std::uint32_t>::max() / 2) {
        return false;
    }
    // A first guess to spare regrowth: 600 bytes of text reserve 104 nodes, and the array still
    // grows if more are needed.
    nodes_.reserve(text.size() / 6 + 4);
    Parser parser(*this, text);
    return parser.document();
}

bool LabelJson::Value::member(std::string_view key, Value &out) const {
    if (!is_object()) {
        return false;
    }
    bool found = false;
    // In {"a":[1,2],"b":3} the key "a" is node 1 and its array node 2, whose end, 5, is the key
    // "b". `at` and `stop` are taken before `out` is written, so `out` may be this same Value. It
    // is left alone when nothing matches.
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

} // namespace zimra_dataset_setup
