// Manifests are read on a worker thread: Python's own parser would hold the
// loop (and the GIL) for the whole file. simdjson keeps the document as it
// reads it, members in file order and repeated names repeated, so that
// building the dicts on the loop gives what json.load gives: the last value
// of a repeated name in the first one's place. What it refuses goes to
// Python's reader, for its value or its error: an integer past 64 bits, NaN,
// a lone surrogate (json.load takes them), a byte order mark, nesting past
// the limit (it refuses them, and names why).
#include "pull.hpp"

#include <zimra_runtime/coro.hpp>
#include <zimra_runtime/json_nesting.hpp>
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/offload.hpp>

#include <simdjson.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace zimra_dataset_setup {

namespace {

struct ParsedJson {
    simdjson::dom::parser parser;
    simdjson::dom::element root;
};

std::shared_ptr<ParsedJson> parse_json_file(const std::string &path) {
    simdjson::padded_string text;
    if (simdjson::padded_string::load(path).get(text) != simdjson::SUCCESS) {
        return nullptr;
    }
    auto parsed = std::make_shared<ParsedJson>();
    // The document and its conversion are walked recursively: no deeper than
    // the limit every reader of outside JSON keeps.
    if (parsed->parser.allocate(text.size(), zrt::json_nesting_limit) != simdjson::SUCCESS ||
        parsed->parser.parse(text).get(parsed->root) != simdjson::SUCCESS) {
        return nullptr;
    }
    return parsed;
}

// The names of members, one str for each name, as json.load keeps them: the
// "url" and "etag" of a million entries are two objects, not two million.
// The views point into the document, which outlives the table.
class Names {
public:
    py::object of(std::string_view text) {
        auto found = names_.find(text);
        if (found != names_.end()) {
            return found->second;
        }
        py::object name = text_of(text);
        names_.emplace(text, name);
        return name;
    }

private:
    std::unordered_map<std::string_view, py::object> names_;
};

void set_item(py::dict &dict, py::handle key, py::handle value) {
    if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) != 0) {
        throw py::error_already_set();
    }
}

py::object to_python(simdjson::dom::element node, Names &names) {
    using simdjson::dom::element_type;
    switch (node.type()) {
    case element_type::NULL_VALUE:
        return py::none();
    case element_type::BOOL:
        return py::bool_(node.get_bool().value_unsafe());
    case element_type::INT64:
        return py::int_(static_cast<long long>(node.get_int64().value_unsafe()));
    case element_type::UINT64:
        return py::int_(static_cast<unsigned long long>(node.get_uint64().value_unsafe()));
    case element_type::DOUBLE:
        return py::float_(node.get_double().value_unsafe());
    case element_type::STRING:
        return text_of(node.get_string().value_unsafe());
    case element_type::ARRAY: {
        py::list list;
        simdjson::dom::array items = node.get_array().value_unsafe();
        for (simdjson::dom::element item : items) {
            list.append(to_python(item, names));
        }
        return list;
    }
    case element_type::OBJECT: {
        py::dict dict;
        simdjson::dom::object members = node.get_object().value_unsafe();
        for (simdjson::dom::key_value_pair member : members) {
            set_item(dict, names.of(member.key), to_python(member.value, names));
        }
        return dict;
    }
    }
    return py::none();
}

} // namespace

// The JSON file at `path`, as get_json_data_from_file reads it, without
// holding the loop: parsed on a worker thread, then made into Python objects
// a slice at a time. Anything the worker cannot read goes to
// get_json_data_from_file, for its result or its error.
zrt::Coro read_json(py::object path) {
    std::string native = to_native_path(path);
    py::object parsing = zrt::off_loop([native] { return parse_json_file(native); },
                                       [](std::shared_ptr<ParsedJson> &parsed) -> py::object {
                                           if (!parsed) {
                                               return py::none();
                                           }
                                           return py::capsule(new std::shared_ptr<ParsedJson>(parsed), [](void *p) {
                                               delete static_cast<std::shared_ptr<ParsedJson> *>(p);
                                           });
                                       });
    py::object held = co_await parsing;
    if (held.is_none()) {
        co_return io_operations().attr("get_json_data_from_file")(path);
    }
    std::shared_ptr<ParsedJson> value = *static_cast<std::shared_ptr<ParsedJson> *>(py::capsule(held).get_pointer());
    held = py::object();
    Names names;
    simdjson::dom::object members_of_top;
    if (value->root.get_object().get(members_of_top) != simdjson::SUCCESS) {
        co_return to_python(value->root, names);
    }
    py::dict top;
    LoopSlices slices(pull_slice);
    for (simdjson::dom::key_value_pair field : members_of_top) {
        std::string_view key = field.key;
        simdjson::dom::element item = field.value;
        if (!item.is_object()) {
            set_item(top, names.of(key), to_python(item, names));
            continue;
        }
        // A repeated name starts over, as json.load does.
        py::dict members;
        set_item(top, names.of(key), members);
        bool untracked_values = true;
        simdjson::dom::object item_members = item.get_object().value_unsafe();
        for (simdjson::dom::key_value_pair member_field : item_members) {
            std::string_view name = member_field.key;
            simdjson::dom::element member = member_field.value;
            py::object built = to_python(member, names);
            untracked_values = untracked_values && !PyObject_GC_IsTracked(built.ptr());
            set_item(members, text_of(name), built);
            if (slices.due()) {
                py::object pause = slices.pause();
                co_await pause;
            }
        }
        // A manifest's files: a dict of a million dicts of strings, which no
        // cycle can pass through. Python tracks a dict that holds dicts, and
        // each full collection would walk all of them at once, 70-80 ms on
        // the loop for a re-pull of a million files. A value given a
        // container later tracks itself, and so does the dict when one is
        // stored in it.
        if (untracked_values && PyObject_GC_IsTracked(members.ptr())) {
            PyObject_GC_UnTrack(members.ptr());
        }
    }
    // The document is freed on a worker: a large one takes a while.
    names = Names();
    zrt::post_off_loop(zrt::global("asyncio").attr("get_running_loop")(),
                       [value = std::move(value)]() mutable { value.reset(); }, [] {});
    co_return top;
}

} // namespace zimra_dataset_setup
