// A JSON scanner that accepts exactly what Python's json.load accepts from a
// UTF-8 text file (NaN and Infinity, lone surrogate escapes, any nesting it
// can take, no control characters in strings, nothing but white space after
// the value, no byte-order mark), holding one block of the file at a time. It
// only checks; the class list it keeps is handed to Python's own reader.
#include "manifest.hpp"

#include <zimra_fs/descriptors.hpp>
#include <zimra_fs/names.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

namespace zimra_dataset_setup {

namespace {

// Python's scanner recurses once per level; deeper than this it may run out
// of stack where we would not. Left to Python, which decides.
constexpr int deepest = 400;

class Source {
public:
    // `refill` appends more bytes to the buffer; false at the end.
    explicit Source(std::function<bool(std::string &)> refill) : refill_(std::move(refill)) {}

    int peek() {
        if (at_ >= buffer_.size() && !fill()) {
            return -1;
        }
        return static_cast<unsigned char>(buffer_[at_]);
    }
    int get() {
        int c = peek();
        if (c >= 0) {
            ++at_;
            if (capturing_) {
                captured_ += static_cast<char>(c);
            }
        }
        return c;
    }
    // The bytes buffered from here on, after a refill when none is left:
    // empty only at the end. A refill (peek, get, ahead) ends the view.
    std::string_view ahead() {
        if (at_ >= buffer_.size() && !fill()) {
            return {};
        }
        return std::string_view(buffer_).substr(at_);
    }
    // Moves past the first `count` bytes of ahead().
    void skip(std::size_t count) {
        if (capturing_) {
            captured_.append(buffer_, at_, count);
        }
        at_ += count;
    }
    void start_capture() {
        capturing_ = true;
        captured_.clear();
    }
    std::string end_capture() {
        capturing_ = false;
        return std::move(captured_);
    }

private:
    bool fill() {
        buffer_.erase(0, at_);
        at_ = 0;
        return refill_(buffer_) && !buffer_.empty();
    }

    std::function<bool(std::string &)> refill_;
    std::string buffer_;
    std::size_t at_ = 0;
    bool capturing_ = false;
    std::string captured_;
};

// How many bytes at the start of `text` are printable ASCII other than a
// quote or a backslash: eight at a time while no byte of the eight is one
// to stop at.
std::size_t plain_ascii(std::string_view text) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    std::size_t n = 0;
    for (; n + 8 <= text.size(); n += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + n, 8);
        // Bytes from 0x80 up, bytes below 0x20 (each with its high bit
        // clear), quotes and backslashes.
        std::uint64_t stops = (word & highs) | ((word - ones * 0x20) & ~word & highs) |
                              has_zero(word ^ (ones * '"')) | has_zero(word ^ (ones * '\\'));
        if (stops != 0) {
            break;
        }
    }
    for (; n < text.size(); ++n) {
        auto c = static_cast<unsigned char>(text[n]);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) {
            break;
        }
    }
    return n;
}

class Scanner {
public:
    explicit Scanner(Source &source) : in_(source) {}

    // The whole text: one value, white space around it.
    bool document(ManifestClasses &result) {
        skip_space();
        if (in_.peek() != '{') {
            // Valid or not, there is no class list to find: Python decides.
            return false;
        }
        if (!object(0, &result)) {
            return false;
        }
        skip_space();
        return in_.peek() < 0;
    }

private:
    void skip_space() {
        for (;;) {
            std::string_view next = in_.ahead();
            std::size_t n = 0;
            while (n < next.size() && (next[n] == ' ' || next[n] == '\t' || next[n] == '\n' || next[n] == '\r')) {
                ++n;
            }
            in_.skip(n);
            if (n < next.size() || next.empty()) {
                return;
            }
        }
    }
    bool literal(const char *word) {
        for (const char *c = word; *c; ++c) {
            if (in_.get() != static_cast<unsigned char>(*c)) {
                return false;
            }
        }
        return true;
    }
    bool digits() {
        if (!is_digit(in_.peek())) {
            return false;
        }
        while (is_digit(in_.peek())) {
            in_.get();
        }
        return true;
    }
    static bool is_digit(int c) { return c >= '0' && c <= '9'; }
    static bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

    bool number() {
        if (in_.peek() == '-') {
            in_.get();
            if (in_.peek() == 'I') {
                return literal("Infinity");
            }
        }
        if (in_.peek() == '0') {
            in_.get();
        } else if (!digits()) {
            return false;
        }
        if (in_.peek() == '.') {
            in_.get();
            if (!digits()) {
                return false;
            }
        }
        if (in_.peek() == 'e' || in_.peek() == 'E') {
            in_.get();
            if (in_.peek() == '+' || in_.peek() == '-') {
                in_.get();
            }
            if (!digits()) {
                return false;
            }
        }
        return true;
    }

    // A string, its opening quote next; `text` receives it when given, each
    // escape as one \x01. The plain ASCII between escapes and other bytes is
    // taken a buffer at a time: most of a manifest is file names and tags.
    bool string(std::string *text) {
        in_.get();
        std::string raw;
        // A run of bytes above ASCII: UTF-8 sequences are made of such bytes
        // alone, so each run must be valid UTF-8 by itself.
        std::string run;
        auto run_ends = [&run] {
            bool valid = zfs::valid_utf8(run);
            run.clear();
            return valid;
        };
        for (;;) {
            std::string_view next = in_.ahead();
            if (next.empty()) {
                return false;
            }
            std::size_t n = plain_ascii(next);
            if (n > 0 && !run.empty() && !run_ends()) {
                return false;
            }
            if (text != nullptr) {
                raw.append(next.data(), n);
            }
            in_.skip(n);
            if (n == next.size()) {
                continue;
            }
            auto c = static_cast<unsigned char>(next[n]);
            if (c >= 0x80) {
                std::size_t end = n;
                while (end < next.size() && static_cast<unsigned char>(next[end]) >= 0x80) {
                    ++end;
                }
                run.append(next.data() + n, end - n);
                if (text != nullptr) {
                    raw.append(next.data() + n, end - n);
                }
                in_.skip(end - n);
                continue;
            }
            if (!run.empty() && !run_ends()) {
                return false;
            }
            if (c < 0x20) {
                return false;
            }
            in_.get();
            if (c == '"') {
                break;
            }
            int escaped = in_.get();
            if (escaped == 'u') {
                for (int i = 0; i < 4; ++i) {
                    if (!is_hex(in_.get())) {
                        return false;
                    }
                }
                // An escape never spells "classes": only plain keys are kept.
            } else if (escaped <= 0 || !std::strchr("\"\\/bfnrt", escaped)) {
                return false;
            }
            if (text != nullptr) {
                raw += '\x01';
            }
        }
        if (text != nullptr) {
            *text = std::move(raw);
        }
        return true;
    }

    bool value(int depth) {
        skip_space();
        switch (in_.peek()) {
        case '{':
            return object(depth + 1, nullptr);
        case '[':
            return array(depth + 1);
        case '"':
            return string(nullptr);
        case 't':
            return literal("true");
        case 'f':
            return literal("false");
        case 'n':
            return literal("null");
        case 'N':
            return literal("NaN");
        case 'I':
            return literal("Infinity");
        default:
            return number();
        }
    }

    bool array(int depth) {
        if (depth > deepest) {
            return false;
        }
        in_.get();
        skip_space();
        if (in_.peek() == ']') {
            in_.get();
            return true;
        }
        for (;;) {
            if (!value(depth)) {
                return false;
            }
            skip_space();
            int c = in_.get();
            if (c == ']') {
                return true;
            }
            if (c != ',') {
                return false;
            }
        }
    }

    // An object; at the top (`top` given), the value of "classes" is kept.
    bool object(int depth, ManifestClasses *top) {
        if (depth > deepest) {
            return false;
        }
        in_.get();
        skip_space();
        if (in_.peek() == '}') {
            in_.get();
            return true;
        }
        for (;;) {
            skip_space();
            if (in_.peek() != '"') {
                return false;
            }
            std::string key;
            if (!string(top != nullptr ? &key : nullptr)) {
                return false;
            }
            skip_space();
            if (in_.get() != ':') {
                return false;
            }
            if (top != nullptr && key.find('\x01') != std::string::npos) {
                // An escaped top-level key might spell "classes": Python
                // reads this manifest itself.
                return false;
            }
            bool keep = top != nullptr && key == "classes";
            if (keep) {
                skip_space();
                in_.start_capture();
            }
            bool valid = value(depth);
            if (keep) {
                top->classes_text = in_.end_capture();
                top->found = true;
            }
            if (!valid) {
                return false;
            }
            skip_space();
            int c = in_.get();
            if (c == '}') {
                return true;
            }
            if (c != ',') {
                return false;
            }
        }
    }

    Source &in_;
};

ManifestClasses scan(Source &source) {
    ManifestClasses result;
    Scanner scanner(source);
    if (!scanner.document(result)) {
        result.found = false;
        result.classes_text.clear();
    }
    return result;
}

} // namespace

ManifestClasses read_manifest_classes(const std::string &path) {
    zfs::Fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) {
        ManifestClasses failed;
        failed.error = errno;
        return failed;
    }
    int error = 0;
    Source source([&](std::string &buffer) {
        std::size_t had = buffer.size();
        buffer.resize(had + (1 << 20));
        std::size_t got = 0;
        error = zfs::read_up_to(file.get(), buffer.data() + had, buffer.size() - had, got);
        buffer.resize(had + got);
        return error == 0 && got > 0;
    });
    ManifestClasses result = scan(source);
    if (error != 0) {
        ManifestClasses failed;
        failed.error = error;
        return failed;
    }
    return result;
}

ManifestClasses scan_manifest_text(const std::string &text, std::size_t block) {
    std::size_t given = 0;
    Source source([&](std::string &buffer) {
        if (given >= text.size()) {
            return false;
        }
        std::size_t size = std::min(block == 0 ? text.size() : block, text.size() - given);
        buffer.append(text, given, size);
        given += size;
        return true;
    });
    return scan(source);
}

} // namespace zimra_dataset_setup
