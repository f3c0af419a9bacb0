// How deeply the arrays and objects of JSON text nest, counted in one pass
// with constant memory, without parsing. Every reader of JSON that comes from
// outside (label files, manifests, the agent's registration, the platform's
// frames) checks it before anything recursive sees the text: Python's json
// gives up at a depth that depends on how deep its caller's stack already is,
// and a recursive walk of a deep tree ends the process on a worker's stack.
// A fixed limit, far above any real document, gives one answer everywhere.
#pragma once

#include <cstddef>
#if __has_include(<Python.h>)
#include <Python.h>
#endif
#include <string>
#include <string_view>

namespace zrt {

// Arrays and objects nested deeper than this are refused.
inline constexpr int json_nesting_limit = 512;

// The reason given for such a document, after the file or message it names.
inline std::string json_too_deep_reason() {
    return "arrays and objects nested deeper than " + std::to_string(json_nesting_limit) + " levels";
}

// Counts as the text comes, in pieces of any size. Brackets inside strings
// do not count; malformed text is counted as far as it goes (the reader that
// follows names what is wrong with it), so a closing bracket never takes the
// depth below zero.
class JsonNesting {
public:
    void feed(std::string_view text) {
        for (char c : text) {
            if (in_string_) {
                if (escaped_) {
                    escaped_ = false;
                } else if (c == '\\') {
                    escaped_ = true;
                } else if (c == '"') {
                    in_string_ = false;
                }
                continue;
            }
            switch (c) {
            case '"':
                in_string_ = true;
                break;
            case '[':
            case '{':
                if (++depth_ > deepest_) {
                    deepest_ = depth_;
                }
                break;
            case ']':
            case '}':
                if (depth_ > 0) {
                    --depth_;
                }
                break;
            default:
                break;
            }
        }
    }
    // The deepest nesting seen so far.
    std::size_t deepest() const { return deepest_; }
    bool too_deep() const { return deepest_ > static_cast<std::size_t>(json_nesting_limit); }

private:
    std::size_t depth_ = 0;
    std::size_t deepest_ = 0;
    bool in_string_ = false;
    bool escaped_ = false;
};

inline bool json_too_deep_text(std::string_view text) {
    JsonNesting nesting;
    nesting.feed(text);
    return nesting.too_deep();
}

#if __has_include(<Python.h>)
// The same for what Python's json.loads takes: str, bytes or bytearray (the
// UTF-16 and UTF-32 forms are counted by their bytes, which can miscount
// them; Python's reader still refuses what is too deep for it). Anything
// else is left to the reader, which names what is wrong.
inline bool json_too_deep_text(PyObject *text) {
    if (PyUnicode_Check(text)) {
        Py_ssize_t size = 0;
        const char *data = PyUnicode_AsUTF8AndSize(text, &size);
        if (data == nullptr) {
            PyErr_Clear(); // lone surrogates: the reader names them
            return false;
        }
        return json_too_deep_text(std::string_view(data, static_cast<std::size_t>(size)));
    }
    if (PyBytes_Check(text)) {
        return json_too_deep_text(
            std::string_view(PyBytes_AS_STRING(text), static_cast<std::size_t>(PyBytes_GET_SIZE(text))));
    }
    if (PyByteArray_Check(text)) {
        return json_too_deep_text(
            std::string_view(PyByteArray_AS_STRING(text), static_cast<std::size_t>(PyByteArray_GET_SIZE(text))));
    }
    return false;
}
#endif

} // namespace zrt
