// A label file's JSON, parsed for the YOLO layouts' native reading: every
// value in one array of nodes and every string in one buffer, numbers read
// with std::from_chars. A label list costs a handful of allocations instead
// of one per value, and no strtod per coordinate.
//
// It takes plain JSON only: NaN and Infinity, escapes of lone surrogates,
// text that is not UTF-8 and integers past 64 bits make parse() return false,
// and Python's own reader decides about the file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zimra_dataset_setup {

class LabelJson {
public:
    enum class Type : std::uint8_t { null, boolean, integer, unsigned_integer, real, string, array, object };

private:
    struct Node {
        Type type = Type::null;
        bool flag = false;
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
        std::string_view text() const { return doc_->text(node()); }
        // Elements of an array, members of an object.
        std::uint32_t size() const { return node().size; }

        // The member of an object named `key` (the last one, as Python keeps
        // it), or false.
        bool member(std::string_view key, Value &out) const;
        // Elements of an array, in order.
        class Iterator {
        public:
            Iterator(const LabelJson *doc, std::uint32_t index) : doc_(doc), index_(index) {}
            Value operator*() const { return Value(doc_, index_); }
            Iterator &operator++() {
                index_ = doc_->nodes_[index_].end;
                return *this;
            }
            bool operator!=(const Iterator &other) const { return index_ != other.index_; }

        private:
            const LabelJson *doc_;
            std::uint32_t index_;
        };
        Iterator begin() const { return Iterator(doc_, index_ + 1); }
        Iterator end() const { return Iterator(doc_, node().end); }

    private:
        friend class LabelJson;
        Value(const LabelJson *doc, std::uint32_t index) : doc_(doc), index_(index) {}
        const Node &node() const;
        const LabelJson *doc_;
        std::uint32_t index_;
    };

    // False when the text is not JSON that this reader takes.
    bool parse(std::string_view text);
    Value root() const { return Value(this, 0); }

private:
    std::string_view text(const Node &node) const { return std::string_view(texts_).substr(node.text_start, node.text_size); }

    class Parser;
    std::vector<Node> nodes_;
    std::string texts_;
};

inline const LabelJson::Node &LabelJson::Value::node() const { return doc_->nodes_[index_]; }

} // namespace zimra_dataset_setup
