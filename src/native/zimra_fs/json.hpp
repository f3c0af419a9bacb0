// JSON text read exactly as Python's json.loads reads UTF-8 text with its
// default arguments: white space only ' ', \t, \n and \r; NaN, Infinity and
// -Infinity; integers of any size; floats as float() reads their text (out
// of a double's range: infinite, or zero); strings without raw control
// characters, their escapes decoded (an escaped surrogate pair as its one
// character, a lone escaped surrogate kept as that code point); raw bytes
// valid UTF-8; no byte-order mark; nothing but white space after the value.
//
// One grammar serves two readers. Json::parse keeps a whole document: every
// value in one array of nodes and every string in one buffer, numbers read
// with std::from_chars, so a label list costs a handful of allocations.
// read_top_member / scan_top_member read a file a block at a time and keep
// one member of the top-level object alone: a dataset's manifest lists a
// million files around its class list, which never need to be held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zfs {

class Json {
public:
    enum class Type : std::uint8_t {
        null,
        boolean,
        integer,          // fits a long long
        unsigned_integer, // past a long long, fits an unsigned one
        big_integer,      // past 64 bits: its text, for Python's int
        real,
        string,
        array,
        object
    };
    // Why parse() refused a text.
    enum class Refusal : std::uint8_t { none, malformed, too_deep, too_large };

private:
    struct Node {
        Type type = Type::null;
        bool flag = false;      // a boolean's value
        std::uint32_t size = 0; // elements, members
        std::uint32_t end = 0;  // the node after this value and all inside it
        std::uint32_t text_start = 0;
        std::uint32_t text_size = 0;
        union {
            long long integer;
            unsigned long long unsigned_integer;
            double real = 0;
        };
    };

public:
    // A value of the document; cheap to copy.
    class Value {
    public:
        Type type() const { return node().type; }
        bool is_object() const { return type() == Type::object; }
        bool is_array() const { return type() == Type::array; }
        bool boolean() const { return node().flag; }
        long long integer() const { return node().integer; }
        unsigned long long unsigned_integer() const { return node().unsigned_integer; }
        double real() const { return node().real; }
        // A string's UTF-8 (a lone surrogate as its three-byte form, which
        // Python's "surrogatepass" decodes), a big integer's digits.
        std::string_view text() const { return doc_->text(node()); }
        // Elements of an array, members of an object.
        std::uint32_t size() const { return node().size; }

        // The member of an object named `key` (the last one, as Python keeps
        // it), or false.
        bool member(std::string_view key, Value &out) const;
        // An array's elements in order; an object's members as a key, then
        // its value.
        class Iterator {
        public:
            Iterator(const Json *doc, std::uint32_t index) : doc_(doc), index_(index) {}
            Value operator*() const { return Value(doc_, index_); }
            Iterator &operator++() {
                index_ = doc_->nodes_[index_].end;
                return *this;
            }
            bool operator!=(const Iterator &other) const { return index_ != other.index_; }

        private:
            const Json *doc_;
            std::uint32_t index_;
        };
        Iterator begin() const { return Iterator(doc_, index_ + 1); }
        Iterator end() const { return Iterator(doc_, node().end); }

    private:
        friend class Json;
        Value(const Json *doc, std::uint32_t index) : doc_(doc), index_(index) {}
        const Node &node() const { return doc_->nodes_[index_]; }
        const Json *doc_;
        std::uint32_t index_;
    };

    // Reads the whole text; false (and refusal() says why) when json.loads
    // would refuse it, or when it nests deeper than `deepest` arrays and
    // objects, or is too large for the document's 32-bit offsets.
    bool parse(std::string_view text, int deepest);
    Refusal refusal() const { return refusal_; }
    // The top value; a parsed document has one.
    Value root() const { return Value(this, 0); }
    bool empty() const { return nodes_.empty(); }
    // True when the document holds nothing that only Python's types carry
    // exactly: no NaN or Infinity, no integer past 64 bits, no number out of
    // a double's range, no lone surrogate.
    bool plain() const { return plain_; }
    // A copy of `value` and all inside it, as a document of its own.
    Json copy_of(Value value) const;

    // Builds a document value by value, as the parser does: containers are
    // opened and closed around what they hold, a member's key is a string
    // just before its value.
    class Builder {
    public:
        explicit Builder(Json &doc) : doc_(doc) {}
        void null() { add(Type::null); }
        void boolean(bool value) { doc_.nodes_[add(Type::boolean)].flag = value; }
        void integer(long long value) { doc_.nodes_[add(Type::integer)].integer = value; }
        void unsigned_integer(unsigned long long value) {
            doc_.nodes_[add(Type::unsigned_integer)].unsigned_integer = value;
        }
        void real(double value) { doc_.nodes_[add(Type::real)].real = value; }
        // A string (or a big integer's digits): its bytes are appended to
        // texts() first, from `start` on.
        std::string &texts() { return doc_.texts_; }
        void text(Type type, std::size_t start);
        void string(std::string_view value) {
            std::size_t start = doc_.texts_.size();
            doc_.texts_.append(value);
            text(Type::string, start);
        }
        std::uint32_t open(Type type) { return add(type); }
        void close(std::uint32_t container, std::uint32_t count) {
            doc_.nodes_[container].size = count;
            doc_.nodes_[container].end = static_cast<std::uint32_t>(doc_.nodes_.size());
        }
        void not_plain() { doc_.plain_ = false; }

    private:
        std::uint32_t add(Type type) {
            doc_.nodes_.emplace_back();
            doc_.nodes_.back().type = type;
            doc_.nodes_.back().end = static_cast<std::uint32_t>(doc_.nodes_.size());
            return static_cast<std::uint32_t>(doc_.nodes_.size() - 1);
        }
        Json &doc_;
    };

private:
    std::string_view text(const Node &node) const {
        return std::string_view(texts_).substr(node.text_start, node.text_size);
    }
    void copy_into(Builder &builder, Value value) const;

    std::vector<Node> nodes_;
    std::string texts_;
    bool plain_ = true;
    Refusal refusal_ = Refusal::none;
};

// One member of the top-level object of a JSON text, read a block at a time.
struct JsonMember {
    // The errno of reading the file, or 0.
    int error = 0;
    // The whole text is JSON as json.loads takes it (no deeper than the
    // limit), its top value an object that has the member: its value (the
    // last one, as Python keeps the last of repeated names). False for
    // anything else.
    bool found = false;
    Json value;
};

// Reads the file at `path` a block at a time, checking that the whole of it
// is JSON. Once `stopped()` (when given) says yes, the reading ends with the
// error ECANCELED: a large file takes a good part of a second, which a
// cancelled job does not wait for.
JsonMember read_top_member(const std::string &path, std::string_view name, int deepest,
                           const std::function<bool()> &stopped = nullptr);

// The same on text in memory, handed to the reader `block` bytes at a time
// as a file's reads are (0: whole).
JsonMember scan_top_member(std::string_view text, std::string_view name, int deepest, std::size_t block = 0);

} // namespace zfs
