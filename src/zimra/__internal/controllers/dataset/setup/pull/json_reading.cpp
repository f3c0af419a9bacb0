// Manifests are read on a worker thread by the file layer's JSON reader:
// Python's own parser would hold the loop (and the GIL) for the whole file.
// The document keeps members in file order and repeated names repeated, so
// that building the dicts on the loop gives what json.load gives: the last
// value of a repeated name in the first one's place. What the reader refuses
// (a byte order mark, nesting past the limit, a file it cannot read) goes to
// Python's reader, which names why.
#include "pull.hpp"

#include <zimra_fs/json.hpp>
#include <zimra_fs/whole.hpp>
#include <zimra_runtime/coro.hpp>
#include <zimra_runtime/json_nesting.hpp>
#include <zimra_runtime/json_python.hpp>
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/offload.hpp>

#include <memory>
#include <string>
#include <utility>

namespace zimra_dataset_setup {

namespace {

std::shared_ptr<zfs::Json> parse_json_file(const std::string &path) {
    std::string text;
    if (zfs::read_whole_file(path, text) != 0) {
        return nullptr;
    }
    auto parsed = std::make_shared<zfs::Json>();
    // The document and its conversion are walked recursively: no deeper than
    // the limit every reader of outside JSON keeps.
    if (!parsed->parse(text, zrt::json_nesting_limit)) {
        return nullptr;
    }
    return parsed;
}

} // namespace

// The JSON file at `path`, as get_json_data_from_file reads it, without
// holding the loop: parsed on a worker thread, then made into Python objects
// a slice at a time. Anything the worker cannot read goes to
// get_json_data_from_file, for its result or its error.
zrt::Coro read_json(py::object path) {
    std::string native = to_native_path(path);
    py::object parsing = zrt::off_loop([native] { return parse_json_file(native); },
                                       [](std::shared_ptr<zfs::Json> &parsed) -> py::object {
                                           if (!parsed) {
                                               return py::none();
                                           }
                                           return py::capsule(new std::shared_ptr<zfs::Json>(parsed), [](void *p) {
                                               delete static_cast<std::shared_ptr<zfs::Json> *>(p);
                                           });
                                       });
    py::object held = co_await parsing;
    if (held.is_none()) {
        co_return io_operations().attr("get_json_data_from_file")(path);
    }
    std::shared_ptr<zfs::Json> value = *static_cast<std::shared_ptr<zfs::Json> *>(py::capsule(held).get_pointer());
    held = py::object();
    zrt::JsonToPython python;
    py::object built_top;
    bool too_big = false; // an integer past the interpreter's limit on digits
    try {
        zfs::Json::Value root = value->root();
        if (!root.is_object()) {
            built_top = python.value(root);
        } else {
            built_top = py::dict();
        }
        py::handle top = built_top;
        LoopSlices slices(pull_slice);
        for (auto field = root.begin(); root.is_object() && field != root.end(); ++field) {
            py::object key = python.name((*field).text());
            ++field;
            zfs::Json::Value item = *field;
            if (!item.is_object()) {
                zrt::JsonToPython::set_member(top, key, python.value(item));
                continue;
            }
            // A repeated name starts over, as json.load does.
            py::dict members;
            zrt::JsonToPython::set_member(top, key, members);
            bool untracked_values = true;
            for (auto member = item.begin(); member != item.end(); ++member) {
                py::object name = zrt::JsonToPython::text((*member).text());
                ++member;
                py::object built = python.value(*member);
                untracked_values = untracked_values && !PyObject_GC_IsTracked(built.ptr());
                zrt::JsonToPython::set_member(members, name, built);
                if (slices.due()) {
                    py::object pause = slices.pause();
                    co_await pause;
                }
            }
            // A manifest's files: a dict of a million dicts of strings, which
            // no cycle can pass through. Python tracks a dict that holds
            // dicts, and each full collection would walk all of them at once,
            // 70-80 ms on the loop for a re-pull of a million files. A value
            // given a container later tracks itself, and so does the dict
            // when one is stored in it.
            if (untracked_values && PyObject_GC_IsTracked(members.ptr())) {
                PyObject_GC_UnTrack(members.ptr());
            }
        }
    } catch (py::error_already_set &err) {
        if (!err.matches(PyExc_ValueError)) {
            throw;
        }
        too_big = true;
    }
    // The document is freed on a worker: a large one takes a while.
    python = zrt::JsonToPython();
    zrt::post_off_loop(zrt::global("asyncio").attr("get_running_loop")(),
                       [value = std::move(value)]() mutable { value.reset(); }, [] {});
    if (too_big) {
        co_return io_operations().attr("get_json_data_from_file")(path);
    }
    co_return built_top;
}

} // namespace zimra_dataset_setup
