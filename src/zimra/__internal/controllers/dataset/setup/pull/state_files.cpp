// The state the dataset folder keeps between pulls: what the last complete
// pull left, and what an interrupted one may have touched.
#include "pull.hpp"

#include <zimra_fs/replace.hpp>
#include <zimra_runtime/coro.hpp>
#include <zimra_runtime/errors.hpp>
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/offload.hpp>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace zimra_dataset_setup {

bool trusted(py::handle entry) {
    return py::isinstance<py::dict>(entry) && py::reinterpret_borrow<py::dict>(entry).contains("etag");
}

py::dict files_of(py::handle manifest, py::handle path) {
    if (!py::isinstance<py::dict>(manifest) ||
        !py::reinterpret_borrow<py::dict>(manifest).contains("files") ||
        !py::isinstance<py::dict>(manifest[py::str("files")])) {
        zrt::raise_new(py::handle(PyExc_ValueError),
                       py::str("{} holds no \"files\" object").attr("format")(path));
    }
    return manifest[py::str("files")];
}

namespace {

py::dict untrusted(py::handle entry) {
    py::dict copy;
    if (py::isinstance<py::dict>(entry)) {
        copy = py::dict(py::reinterpret_borrow<py::dict>(entry));
        if (copy.contains("etag")) {
            PyDict_DelItemString(copy.ptr(), "etag");
        }
    }
    return copy;
}

// What the last complete pull left, with what an interrupted one may have
// touched marked untrusted: an entry of either side whose file may have been
// removed, cut short or replaced.
zrt::Coro merged_state(py::dict previous, py::dict pulling) {
    py::dict merged;
    LoopSlices slices(pull_slice);
    for (auto [key, entry] : previous) {
        bool kept = trusted(entry) && pulling.contains(key) && trusted(pulling[key]) &&
                    py::object(entry[py::str("etag")]).equal(pulling[key][py::str("etag")]);
        merged[key] = kept ? py::reinterpret_borrow<py::object>(entry) : py::object(untrusted(entry));
        if (slices.due()) {
            py::object pause = slices.pause();
            co_await pause;
        }
    }
    for (auto [key, entry] : pulling) {
        if (!merged.contains(key)) {
            merged[key] = untrusted(entry);
        }
        if (slices.due()) {
            py::object pause = slices.pause();
            co_await pause;
        }
    }
    co_return merged;
}

// The "files" of a manifest, or None when it cannot be read.
zrt::Coro readable_files(py::object path) {
    try {
        py::object manifest = co_await read_json(path);
        co_return files_of(manifest, path);
    } catch (py::error_already_set &err) {
        if (!zrt::is_ordinary(err)) {
            throw;
        }
    }
    co_return py::none();
}

// Python values as JSON text, as json.dumps writes them (non-ASCII escaped):
// what a manifest holds, text, numbers, booleans, None, lists and dicts with
// text keys. Anything else throws, for Python's own encoder to take.
using Json = nlohmann::ordered_json;

Json to_json(py::handle value) {
    if (value.is_none()) {
        return nullptr;
    }
    if (PyBool_Check(value.ptr())) {
        return value.ptr() == Py_True;
    }
    if (PyLong_Check(value.ptr())) {
        int overflow = 0;
        long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (overflow == 0) {
            return number;
        }
        throw std::range_error("an integer past 64 bits");
    }
    if (PyFloat_Check(value.ptr())) {
        double number = PyFloat_AsDouble(value.ptr());
        if (!std::isfinite(number)) {
            throw std::range_error("a float JSON cannot hold");
        }
        return number;
    }
    if (PyUnicode_Check(value.ptr())) {
        return value.cast<std::string>();
    }
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        Json list = Json::array();
        for (py::handle item : value) {
            list.push_back(to_json(item));
        }
        return list;
    }
    if (PyDict_Check(value.ptr())) {
        // Small objects: the order-keeping map searches its keys one by one.
        Json object = Json::object();
        for (auto [key, item] : py::reinterpret_borrow<py::dict>(value)) {
            if (!PyUnicode_Check(key.ptr())) {
                throw std::invalid_argument("a key that is not text");
            }
            object[key.cast<std::string>()] = to_json(item);
        }
        return object;
    }
    throw std::invalid_argument("a value JSON cannot hold");
}

std::string json_text(const Json &value) { return value.dump(-1, ' ', true); }

// Saves {"files": files} as the folder's state file at `path`: made into JSON
// a slice at a time on the loop, written on a worker thread, where it
// replaces the earlier state whole.
zrt::Coro save_state(py::object path, py::dict files) {
    auto text = std::make_shared<std::string>("{\"files\": {");
    bool first = true;
    LoopSlices slices(pull_slice);
    try {
        for (auto [key, entry] : files) {
            if (!PyUnicode_Check(key.ptr())) {
                throw std::invalid_argument("a key that is not text");
            }
            *text += first ? "" : ", ";
            first = false;
            *text += json_text(Json(key.cast<std::string>()));
            *text += ": ";
            *text += json_text(to_json(entry));
            if (slices.due()) {
                py::object pause = slices.pause();
                co_await pause;
            }
        }
    } catch (py::error_already_set &) {
        throw; // a cancellation, say
    } catch (std::exception &) {
        // What only Python's encoder takes is saved by it.
        py::dict whole;
        whole["files"] = files;
        io_operations().attr("save_json_to_new_file")(path, whole);
        co_return py::none();
    }
    *text += "}}";
    std::string native = to_native_path(path);
    py::object writing = zrt::off_loop([text, native] { return zfs::replace_file(native, *text); },
                                       [path](int &error_number) -> py::object {
                                           if (error_number != 0) {
                                               zrt::raise(zrt::lookup("builtins", "OSError")(
                                                   error_number, std::strerror(error_number), path));
                                           }
                                           return py::none();
                                       });
    co_await writing;
    co_return py::none();
}

} // namespace

// The entries the new manifest is compared with. A folder left by a complete
// pull has manifest.json, which moves aside as old_manifest.json until this
// pull completes. A folder left by an interrupted pull has no manifest.json;
// its old_manifest.json and the manifest it was pulling are merged.
zrt::Coro previous_entries(py::object dataset_path) {
    py::object manifest_path = join_paths()(dataset_path, manifest_name);
    py::object old_path = join_paths()(dataset_path, old_manifest_name);
    py::object pulling_path = join_paths()(dataset_path, pulling_manifest_name);
    py::object ops = io_operations();
    if (file_exists(manifest_path)) {
        ops.attr("rename_file")(manifest_path, old_path);
        if (file_exists(pulling_path)) {
            ops.attr("remove_file")(pulling_path);
        }
        py::object old_manifest = co_await read_json(old_path);
        co_return files_of(old_manifest, old_path);
    }
    py::dict previous;
    if (file_exists(old_path)) {
        py::object old_manifest = co_await read_json(old_path);
        previous = files_of(old_manifest, old_path);
    }
    if (!file_exists(pulling_path)) {
        co_return previous;
    }
    // A manifest that cannot be read was cut short while it downloaded,
    // before any file was touched.
    py::object pulling = co_await readable_files(pulling_path);
    if (!pulling.is_none()) {
        py::object merged = co_await merged_state(previous, pulling);
        previous = merged;
        co_await save_state(old_path, previous);
    }
    ops.attr("remove_file")(pulling_path);
    co_return previous;
}

} // namespace zimra_dataset_setup
