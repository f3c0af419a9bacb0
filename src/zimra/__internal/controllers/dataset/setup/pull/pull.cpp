// The dataset pull (DatasetInstaller.__install): on a cloud VM a copy of the
// split folders from cloud storage; everywhere else a sync of the dataset
// folder with the platform's manifest, by entity tag, with bounded parallel
// downloads.
//
// What the folder records between pulls:
//   manifest.json          the manifest of the last complete pull; every file
//                          it names is whole on disk.
//   old_manifest.json      while a pull runs (or after one was cut short): the
//                          previous state. Entries without "etag" are files an
//                          interrupted pull may have touched: never trusted.
//   pulling_manifest.json  the manifest being pulled; it becomes
//                          manifest.json only once every file is in.
#include "setup.hpp"

#include <zimra_fs/confine.hpp>
#include <zimra_fs/replace.hpp>
#include <zimra_fs/walk.hpp>
#include <zimra_runtime/json_nesting.hpp>
#include <zimra_runtime/offload.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#if __has_include(<sys/resource.h>)
#include <sys/resource.h>
#define ZIMRA_HAS_RLIMIT 1
#endif

namespace zimra_dataset_setup {

namespace {

constexpr const char *manifest_name = "manifest.json";
constexpr const char *old_manifest_name = "old_manifest.json";
constexpr const char *pulling_manifest_name = "pulling_manifest.json";
constexpr const char *configuration_name = "configuration.yaml";
constexpr double attempt_pause = 1;
// Names shown in an error about many files.
constexpr std::size_t names_shown = 10;
// Descriptors left to the rest of the process; each download holds a socket
// and its file.
constexpr long long descriptor_reserve = 64;
constexpr long long descriptors_per_download = 2;

py::object join_paths() { return zrt::global("system").attr("join_paths"); }
py::object io_operations() { return zrt::global("io_operations"); }
bool file_exists(py::handle path) { return zrt::truthy(zrt::global("io_info").attr("file_exists")(path)); }

void print_line(py::object text = py::str("")) {
    zrt::lookup("builtins", "print")(text, py::arg("flush") = true);
}

std::string quoted_list(const std::vector<py::object> &items) {
    std::string text;
    for (std::size_t i = 0; i < items.size() && i < names_shown; ++i) {
        if (i > 0) {
            text += ", ";
        }
        text += py::repr(items[i]).cast<std::string>();
    }
    if (items.size() > names_shown) {
        text += " and " + std::to_string(items.size() - names_shown) + " more";
    }
    return text;
}

// ---------------------------------------------------------------------------
// Long walks share the loop: a manifest may name a hundred thousand files, and
// the agent must go on answering the platform while the pull reads, compares
// and schedules them.

// How long the pull keeps the loop before it lets the others run. A task
// whose timer fell due during a slice runs only two slices later (the loop
// takes the timer at its next turn, and the timer's future wakes the task at
// the turn after), so a sleeper waits three slices: 15 ms at most here.
constexpr double slice_seconds = 0.005;

double seconds_now() {
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

class Slices {
public:
    // True when the current slice is over: the caller awaits pause().
    bool due() const { return seconds_now() - start_ >= slice_seconds; }
    py::object pause() {
        start_ = seconds_now();
        return zrt::global("asyncio").attr("sleep")(0);
    }

private:
    double start_ = seconds_now();
};

// Manifests are read on a worker thread: Python's own parser would hold the
// loop (and the GIL) for the whole file. simdjson keeps the document as it
// reads it, members in file order and repeated names repeated, so that
// building the dicts on the loop gives what json.load gives: the last value
// of a repeated name in the first one's place. What it refuses goes to
// Python's reader, for its value or its error: an integer past 64 bits, NaN,
// a lone surrogate (json.load takes them), a byte order mark, nesting past
// the limit (it refuses them, and names why).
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

py::object text_of(std::string_view text) {
    return py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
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
    Slices slices;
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

// ---------------------------------------------------------------------------
// Manifest names. They come from the platform and become paths: only plain
// relative paths below the dataset folder pass, and none that would replace
// the files the pull keeps for itself.

std::vector<std::string> split(const std::string &name) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = name.find('/', start);
        parts.push_back(name.substr(start, end - start));
        if (end == std::string::npos) {
            return parts;
        }
        start = end + 1;
    }
}

// Why `name` cannot be a file of the dataset, or nothing.
std::string refusal(const std::string &name, std::vector<std::string> &parts) {
    if (name.find('\0') != std::string::npos) {
        return "holds a NUL character";
    }
    if (name.find('\\') != std::string::npos) {
        return "holds a backslash";
    }
    if (!name.empty() && name.front() == '/') {
        return "is absolute";
    }
    if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') {
        return "names a drive";
    }
    parts = split(name);
    for (const std::string &part : parts) {
        if (part.empty() || part == "." || part == "..") {
            return "has an empty, \".\" or \"..\" component";
        }
    }
    for (const char *own : {manifest_name, old_manifest_name, pulling_manifest_name, configuration_name}) {
        if (parts.front() == own) {
            return "would replace the dataset's own " + parts.front();
        }
    }
    return {};
}

// The entry's URL when it is an HTTP(S) URL: anything else is never
// downloaded, by any number of attempts.
bool has_download_url(py::handle record) {
    if (!py::isinstance<py::dict>(record)) {
        return false;
    }
    // Called once per file of the manifest before any file is fetched: a
    // plain dict is read and its URL's start compared here, rather than
    // through get(), lower() and startswith() for each of a million files.
    py::object url;
    if (PyDict_CheckExact(record.ptr())) {
        static PyObject *url_key = PyUnicode_InternFromString("url");
        PyObject *found = PyDict_GetItemWithError(record.ptr(), url_key);
        if (found == nullptr) {
            if (PyErr_Occurred() != nullptr) {
                throw py::error_already_set();
            }
            return false;
        }
        url = py::reinterpret_borrow<py::object>(found);
    } else {
        url = py::reinterpret_borrow<py::dict>(record).attr("get")("url");
    }
    if (!py::isinstance<py::str>(url)) {
        return false;
    }
    // lower() keeps an ASCII start as long as it is, and no other character
    // lowers to one of "http://" or "https://"; a start with any other
    // character is left to lower() itself.
    Py_ssize_t length = PyUnicode_GET_LENGTH(url.ptr());
    int kind = PyUnicode_KIND(url.ptr());
    const void *data = PyUnicode_DATA(url.ptr());
    char start[8] = {};
    Py_ssize_t shown = std::min<Py_ssize_t>(length, 8);
    for (Py_ssize_t i = 0; i < shown; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 128) {
            return zrt::truthy(url.attr("lower")().attr("startswith")(py::make_tuple("http://", "https://")));
        }
        start[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    std::string_view head(start, static_cast<std::size_t>(shown));
    return head.substr(0, 7) == "http://" || head.substr(0, 8) == "https://";
}

struct Entry {
    py::object key;
    std::string folder; // the components before the last, "/"-joined
    std::string file;   // the last component
};

// Reads a name, or says why it is refused.
bool read_name(py::handle key, Entry &entry, std::string &why) {
    std::string name;
    if (PyUnicode_Check(key.ptr())) {
        Py_ssize_t size = 0;
        const char *text = PyUnicode_AsUTF8AndSize(key.ptr(), &size);
        if (text == nullptr) { // a lone surrogate does not encode
            PyErr_Clear();
            why = "is not valid text";
            return false;
        }
        name.assign(text, static_cast<std::size_t>(size));
    } else {
        try {
            name = py::str(key).cast<std::string>();
        } catch (py::error_already_set &) {
            why = "is not valid text";
            return false;
        } catch (py::cast_error &) {
            why = "is not valid text";
            return false;
        }
    }
    std::vector<std::string> parts;
    why = refusal(name, parts);
    if (!why.empty()) {
        return false;
    }
    entry.key = py::reinterpret_borrow<py::object>(key);
    std::size_t last_slash = name.rfind('/');
    if (last_slash == std::string::npos) {
        entry.folder.clear();
        entry.file = std::move(name);
    } else {
        entry.folder = name.substr(0, last_slash);
        entry.file = name.substr(last_slash + 1);
    }
    return true;
}

// The folders of the entries, each checked once: symbolic links on the way
// must not lead out of the dataset folder.
class Folders {
public:
    explicit Folders(py::object root) : root_(std::move(root)), confinement_(zrt::fsencode(root_)) {}

    // The entry's folder, or None when it resolves outside the dataset folder.
    py::object folder_of(const Entry &entry, bool create) {
        auto found = folders_.find(entry.folder);
        if (found != folders_.end() && (!create || created_[entry.folder])) {
            return found->second;
        }
        py::object folder;
        if (found != folders_.end()) {
            folder = found->second;
        } else {
            // Made once per folder, not once per file.
            std::vector<std::string> parts = entry.folder.empty() ? std::vector<std::string>{} : split(entry.folder);
            py::tuple components(parts.size() + 1);
            components[0] = root_;
            for (std::size_t i = 0; i < parts.size(); ++i) {
                components[i + 1] = text_of(parts[i]);
            }
            folder = join_paths()(*components);
            if (!confinement_.keeps_inside(zrt::fsencode(folder))) {
                folder = py::none();
            }
            folders_[entry.folder] = folder;
        }
        if (create && !folder.is_none()) {
            io_operations().attr("create_folder_if_it_doesnt_exist")(folder);
            created_[entry.folder] = true;
        }
        return folder;
    }

    // join_paths(folder, name) for a name that is one plain component, made
    // here: one per file of the manifest.
    py::object path_of(const Entry &entry, py::handle folder) {
        py::object name = text_of(entry.file);
        if (!PyUnicode_Check(folder.ptr()) || PyUnicode_GetLength(folder.ptr()) == 0 ||
            PyUnicode_READ_CHAR(folder.ptr(), PyUnicode_GetLength(folder.ptr()) - 1) == '/') {
            return join_paths()(folder, name);
        }
        static py::str *separator = new py::str("/");
        return py::reinterpret_steal<py::object>(PyUnicode_Concat(folder.ptr(), separator->ptr())) + name;
    }

    // Whether the entry's file is a symbolic link, from the listing of its
    // folder: one read of each folder, off the loop, rather than a look at
    // each file on the loop, which waits for the folder while downloads
    // create files in it.
    bool links_listed(const Entry &entry) const { return links_.count(entry.folder) != 0; }
    py::object list_links(py::handle folder) {
        std::string native = zrt::fsencode(folder);
        return zrt::off_loop([native] { return link_names_in(native); },
                             [](LinkNames &names) -> py::object {
                                 return py::capsule(new LinkNames(std::move(names)),
                                                    [](void *p) { delete static_cast<LinkNames *>(p); });
                             });
    }
    void take_links(const Entry &entry, py::handle listing) {
        links_[entry.folder] = std::move(*static_cast<LinkNames *>(py::reinterpret_borrow<py::capsule>(listing).get_pointer()));
    }
    bool is_link(const Entry &entry) {
        const LinkNames &names = links_[entry.folder];
        return !names.empty() && names.count(zrt::fsencode(text_of(entry.file))) != 0;
    }

private:
    using LinkNames = std::unordered_set<std::string>;

    // The names of the symbolic links in `folder`; none when it cannot be read.
    static LinkNames link_names_in(const std::string &folder) {
        LinkNames names;
        zfs::for_each_name(folder, [&](const char *name, unsigned char type) {
            bool link = type == DT_LNK;
            if (type == DT_UNKNOWN) {
                struct stat found {};
                link = ::lstat((folder + "/" + name).c_str(), &found) == 0 && S_ISLNK(found.st_mode);
            }
            if (link) {
                names.emplace(name);
            }
        });
        return names;
    }

    py::object root_;
    zfs::Confinement confinement_;
    std::unordered_map<std::string, py::object> folders_;
    std::unordered_map<std::string, bool> created_;
    std::unordered_map<std::string, LinkNames> links_;
};

// A file, or a link (whatever it points to), at the path.
bool is_link(py::handle path) {
    struct stat found{};
    return ::lstat(zrt::fsencode(path).c_str(), &found) == 0 && S_ISLNK(found.st_mode);
}

bool something_at(py::handle path) {
    return file_exists(path) || is_link(path);
}

// ---------------------------------------------------------------------------
// The state the folder keeps between pulls.

bool trusted(py::handle entry) {
    return py::isinstance<py::dict>(entry) && py::reinterpret_borrow<py::dict>(entry).contains("etag");
}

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

py::dict files_of(py::handle manifest, py::handle path) {
    if (!py::isinstance<py::dict>(manifest) ||
        !py::reinterpret_borrow<py::dict>(manifest).contains("files") ||
        !py::isinstance<py::dict>(manifest[py::str("files")])) {
        zrt::raise_new(py::handle(PyExc_ValueError),
                       py::str("{} holds no \"files\" object").attr("format")(path));
    }
    return manifest[py::str("files")];
}

// What the last complete pull left, with what an interrupted one may have
// touched marked untrusted: an entry of either side whose file may have been
// removed, cut short or replaced.
zrt::Coro merged_state(py::dict previous, py::dict pulling) {
    py::dict merged;
    Slices slices;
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
    Slices slices;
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

// ---------------------------------------------------------------------------

long long download_limit(py::handle installer) {
    py::object count = installer.attr("parallel_files_count");
    if (!py::isinstance<py::int_>(count) || py::isinstance<py::bool_>(count) ||
        count < py::int_(1)) {
        zrt::raise_new(py::handle(PyExc_ValueError),
                       py::str("parallel_files_count must be an integer of at least 1, not {!r}")
                           .attr("format")(count));
    }
    // Past a million the descriptor bound below decides anyway.
    constexpr long long most = 1'000'000;
    long long limit = count > py::int_(most) ? most : count.cast<long long>();
#ifdef ZIMRA_HAS_RLIMIT
    ::rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        long long room = (static_cast<long long>(files.rlim_cur) - descriptor_reserve) /
                         descriptors_per_download;
        limit = std::min(limit, std::max<long long>(1, room));
    }
#endif
    return limit;
}

long long tries_allowed(py::handle installer) {
    py::object tries = installer.attr("max_tries");
    if (!py::isinstance<py::int_>(tries) || py::isinstance<py::bool_>(tries)) {
        zrt::raise_new(py::handle(PyExc_ValueError),
                       py::str("max_tries must be an integer, not {!r}").attr("format")(tries));
    }
    return tries.cast<long long>();
}

py::str elapsed_text(py::object start) {
    py::object seconds = zrt::global("time").attr("time")() - start;
    py::str text = zrt::global("display_time")(seconds);
    if (py::len(text) == 0) {
        return py::str("less than a second");
    }
    return text;
}

[[noreturn]] void give_up(py::handle last_failure, py::str message) {
    if (last_failure) {
        zrt::raise_with_context(py::handle(PyExc_RuntimeError), last_failure, message);
    }
    zrt::raise_new(py::handle(PyExc_RuntimeError), message);
}

// Up to `tries` attempts, one second apart, each failure logged as
// `failure_line`; then `message` is raised with the last failure as context.
template <typename Attempt>
zrt::Coro bounded_attempts(Attempt attempt, long long tries, const char *failure_line, py::str message) {
    if (tries < 1) {
        give_up(py::handle(), message);
    }
    zrt::RetryPolicy policy{py::float_(attempt_pause), tries,
                            [] { return zrt::global("asyncio").attr("sleep"); }};
    auto report = [failure_line](py::handle, long long) { zrt::global("log").attr("error")(failure_line); };
    auto stop = [message](py::handle last) { give_up(last, message); };
    py::object retrying =
        zrt::retry_async(policy, attempt, zrt::transient_unless_interrupt, report, stop).to_python();
    py::object result = co_await retrying;
    co_return result;
}

// The manifest URL. An empty answer (the platform's manifest task failed)
// is a failed attempt too.
zrt::Coro manifest_url(py::object args, long long tries) {
    auto attempt = [args]() -> zrt::Coro {
        // The platform builds the manifest while the connector polls it,
        // seconds at a time: the loop goes on meanwhile (a STOP is answered),
        // and an attempt given up on ends on its thread.
        py::object ask = zrt::global("dataset_connector").attr("get_dataset_manifest_url");
        py::cpp_function call([ask, project = args.attr("project_id"), dataset = args.attr("dataset")] {
            return ask(project, dataset);
        });
        py::object url = co_await zrt::in_worker_thread(call);
        if (!py::isinstance<py::str>(url) || py::len(url) == 0) {
            zrt::raise_new(py::handle(PyExc_ValueError),
                           py::str("the platform answered {!r} instead of a manifest URL").attr("format")(url));
        }
        co_return url;
    };
    py::str message = py::str("couldn't get the manifest of the {} dataset from the platform after {} "
                              "attempts")
                          .attr("format")(args.attr("dataset"), tries);
    py::object attempts = bounded_attempts(attempt, tries, "manifest creation error. Trying again...", message)
                              .to_python();
    py::object url = co_await attempts;
    co_return url;
}

zrt::Coro download_manifest(py::object args, py::object url, py::object path, long long tries) {
    zrt::global("log").attr("info")(py::str("downloading {} dataset manifest:").attr("format")(args.attr("dataset")));
    auto attempt = [url, path] {
        return zrt::global("http").attr("download_file_from_url")(url, path, py::arg("resume") = false);
    };
    py::str message = py::str("couldn't download the manifest of the {} dataset after {} attempts")
                          .attr("format")(args.attr("dataset"), tries);
    py::object attempts =
        bounded_attempts(attempt, tries, "dataset manifest download error. Trying again...", message)
            .to_python();
    co_await attempts;
    co_return py::none();
}

zrt::Coro manifest_way(py::object installer, py::object dataset_path) {
    py::object args = installer.attr("args");
    py::object dataset = args.attr("dataset");
    py::object ops = io_operations();
    long long tries = tries_allowed(installer);
    long long limit = download_limit(installer);
    // For the configuration and the bar; imported while the manifest comes.
    py::object libraries = import_off_loop({"tqdm", "yaml"});

    py::object url = co_await manifest_url(args, tries);
    py::object previous_state = co_await previous_entries(dataset_path);
    py::dict previous = previous_state;
    py::object pulling_path = join_paths()(dataset_path, pulling_manifest_name);
    co_await download_manifest(args, url, pulling_path, tries);

    py::object manifest = co_await read_json(pulling_path);
    py::dict files = files_of(manifest, pulling_path);
    std::vector<Entry> entries;
    entries.reserve(py::len(files));
    std::vector<py::object> refused;
    std::vector<py::object> without_url;
    Slices slices;
    for (auto [key, value] : files) {
        if (slices.due()) {
            py::object pause = slices.pause();
            co_await pause;
        }
        Entry entry;
        std::string why;
        if (!read_name(key, entry, why)) {
            refused.push_back(py::reinterpret_borrow<py::object>(key));
            continue;
        }
        if (!has_download_url(value)) {
            without_url.push_back(py::reinterpret_borrow<py::object>(key));
        }
        entries.push_back(std::move(entry));
    }
    if (!refused.empty()) {
        zrt::raise_new(py::handle(PyExc_ValueError),
                       "the manifest names files outside the dataset folder or in place of its "
                       "own files: " + quoted_list(refused));
    }
    if (!without_url.empty()) {
        zrt::raise_new(py::handle(PyExc_ValueError),
                       "the manifest gives no HTTP(S) URL for the files " + quoted_list(without_url));
    }
    if (!libraries.is_none()) {
        co_await libraries;
    }
    zrt::global("create_configuration_file")(manifest, dataset, dataset_path);

    zrt::global("log").attr("info")(py::str("pulling {} dataset:").attr("format")(dataset));
    print_line();
    py::object pbar = zrt::global("tqdm")(py::arg("total") = py::len(files));
    py::object start = zrt::global("time").attr("time")();
    long long new_files_count = 0;
    long long deleted_files_count = 0;
    long long modified_files_count = 0;
    Folders folders(dataset_path);

    for (auto [key, entry] : previous) {
        if (slices.due()) {
            py::object pause = slices.pause();
            co_await pause;
        }
        Entry old;
        std::string why;
        if (files.contains(key) || !read_name(key, old, why)) {
            continue; // a refused name is never touched
        }
        py::object folder = folders.folder_of(old, false);
        if (folder.is_none()) {
            continue;
        }
        py::object path = folders.path_of(old, folder);
        if (something_at(path)) {
            ops.attr("remove_file")(path);
            ++deleted_files_count;
        }
    }

    py::str url_key("url");
    py::str etag_key("etag");
    std::vector<py::object> outside;
    for (const Entry &entry : entries) {
        if (slices.due()) {
            py::object pause = slices.pause();
            co_await pause;
        }
        py::object record = files[entry.key];
        py::object file_url = record[url_key];
        py::object etag = record.attr("get")(etag_key);
        py::object folder = folders.folder_of(entry, true);
        if (folder.is_none()) {
            outside.push_back(entry.key);
            continue;
        }
        bool needs_download = true;
        py::object path;
        if (!previous.contains(entry.key)) {
            ++new_files_count;
        } else {
            py::object before = previous[entry.key];
            if (trusted(before) && py::object(before[etag_key]).equal(etag)) {
                needs_download = false;
            } else {
                path = folders.path_of(entry, folder);
                if (something_at(path)) {
                    ops.attr("remove_file")(path);
                    ++modified_files_count;
                }
            }
        }
        if (!needs_download) {
            continue;
        }
        if (!path) {
            path = folders.path_of(entry, folder);
            if (!folders.links_listed(entry)) {
                py::object listing = folders.list_links(folder);
                py::object names = co_await listing;
                folders.take_links(entry, names);
            }
            // Written through, a link would carry the download out of the folder.
            if (folders.is_link(entry)) {
                ops.attr("remove_file")(path);
            }
        }
        co_await take_download_slot(installer, limit);
        start_download(installer, file_url, path, pbar, etag);
    }

    co_await wait_for_downloads(installer);
    py::list failed = take_failed_downloads(installer);
    if (!outside.empty() || py::len(failed) > 0) {
        pbar.attr("close")();
    }
    if (!outside.empty()) {
        zrt::raise_new(py::handle(PyExc_ValueError),
                       "the manifest names files whose folders lead out of the dataset folder: " +
                           quoted_list(outside));
    }
    if (py::len(failed) > 0) {
        // Each file with what stopped it: a refused name, a missing file and
        // wrong bytes each want another remedy.
        py::list shown;
        for (py::handle item : failed) {
            if (py::len(shown) == names_shown) {
                break;
            }
            shown.append(py::str("{!r} ({})").attr("format")(item[py::int_(0)], item[py::int_(1)]));
        }
        py::object text = py::str(", ").attr("join")(shown);
        if (py::len(failed) > names_shown) {
            text = text + py::str(" and {} more").attr("format")(py::len(failed) - names_shown);
        }
        py::str message = py::str("couldn't download {} files of the {} dataset: {}")
                              .attr("format")(py::len(failed), dataset, text);
        give_up(failed[0][py::int_(1)], message);
    }

    // Every file is in: the new manifest becomes the folder's record.
    py::object manifest_path = join_paths()(dataset_path, manifest_name);
    ops.attr("rename_file")(pulling_path, manifest_path);
    py::object old_path = join_paths()(dataset_path, old_manifest_name);
    if (file_exists(old_path)) {
        ops.attr("remove_file")(old_path);
    }

    pbar.attr("update")(py::int_(py::len(files)) - pbar.attr("n"));
    pbar.attr("close")();
    py::str elapsed = elapsed_text(start);
    print_line();
    zrt::global("log").attr("info")(py::str("{} dataset pulled successfully in {}:").attr("format")(dataset, elapsed));
    print_line();
    print_line(py::str(std::to_string(new_files_count) + " new"));
    print_line(py::str(std::to_string(deleted_files_count) + " deleted"));
    print_line(py::str(std::to_string(modified_files_count) + " modified"));
    print_line();

    // A hundred thousand entries take a while to free, too.
    while (!entries.empty()) {
        entries.pop_back();
        if (slices.due()) {
            py::object pause = slices.pause();
            co_await pause;
        }
    }
    manifest = py::none();
    for (py::dict *held : {&files, &previous}) {
        while (PyDict_Size(held->ptr()) > 0) {
            held->attr("popitem")();
            if (slices.due()) {
                py::object pause = slices.pause();
                co_await pause;
            }
        }
    }
    co_return py::none();
}

// ---------------------------------------------------------------------------
// Cloud way.

py::object required(py::handle args, const char *name) {
    py::object value = py::getattr(args, name, py::none());
    if (value.is_none()) {
        zrt::raise_new(py::handle(PyExc_ValueError),
                       std::string("the dataset record has no ") + name +
                           ", which a pull from cloud storage needs");
    }
    return value;
}

// Ids become segments of the storage path: folder names, and of those no
// wildcards either.
py::str storage_segment(py::handle value, const char *what) {
    py::str text(value);
    zrt::global("config").attr("folder_name")(text, what);
    std::string raw = text.cast<std::string>();
    bool plain = !raw.empty() && raw.find_first_not_of('.') != std::string::npos;
    for (char c : raw) {
        plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ||
                          c == '.');
    }
    if (!plain) {
        zrt::raise_new(py::handle(PyExc_ValueError),
                       py::str("the {} {!r} cannot name a storage folder").attr("format")(what, text));
    }
    return text;
}

zrt::Coro cloud_way(py::object installer, py::object dataset_path) {
    py::object args = installer.attr("args");
    py::object dataset = args.attr("dataset");
    py::object dataset_id = required(args, "dataset_id");
    py::object classes = required(args, "classes");
    zrt::global("log").attr("info")(py::str("pulling {} dataset...").attr("format")(dataset));
    py::object version = zrt::global("api_persistance").attr("get")().attr("get_version")();
    py::object start = zrt::global("time").attr("time")();
    py::str bucket_path = py::str("{}{}-{}/projects/{}/datasets/{}")
                              .attr("format")(zrt::global("config").attr("dataset_bucket_prefix"),
                                              zrt::global("environment").attr("NAME"), version,
                                              storage_segment(args.attr("project_id"), "project id"),
                                              storage_segment(dataset_id, "dataset id"));
    // An argument vector: no value is ever read by a shell.
    py::list command;
    for (const char *word : {"gcloud", "alpha", "storage", "cp", "-r"}) {
        command.append(word);
    }
    for (const char *split_name : {"/train", "/valid", "/test"}) {
        command.append(bucket_path + py::str(split_name));
    }
    command.append(dataset_path);
    py::object subprocess = zrt::import("subprocess");
    // gcloud returns once the whole dataset is copied: the loop serves its
    // other tasks meanwhile.
    py::object copy = zrt::lookup("functools", "partial")(subprocess.attr("run"), command,
                                                          py::arg("stdout") = subprocess.attr("DEVNULL"),
                                                          py::arg("stderr") = subprocess.attr("PIPE"));
    py::object result;
    try {
        result = co_await zrt::in_worker_thread(copy);
    } catch (py::error_already_set &err) {
        if (!zrt::is_ordinary(err)) {
            throw;
        }
        zrt::raise_with_context(py::reinterpret_borrow<py::object>(PyExc_RuntimeError), zrt::exception_of(err),
                                "couldn't start gcloud to copy the dataset from cloud storage");
    }
    if (!py::object(result.attr("returncode")).equal(py::int_(0))) {
        py::object details = result.attr("stderr").attr("decode")("utf-8", "replace").attr("strip")();
        zrt::raise_new(py::handle(PyExc_RuntimeError),
                       py::str("couldn't copy the {} dataset from cloud storage: gcloud ended with "
                               "status {}: {}")
                           .attr("format")(dataset, result.attr("returncode"), details));
    }
    py::dict manifest;
    manifest["files"] = py::dict();
    manifest["classes"] = classes;
    io_operations().attr("save_json_to_new_file")(join_paths()(dataset_path, manifest_name), manifest);
    zrt::global("create_configuration_file")(manifest, dataset, dataset_path);
    zrt::global("log").attr("info")(
        py::str("{} dataset pulled successfully in {}").attr("format")(dataset, elapsed_text(start)));
    co_return py::none();
}

} // namespace

zrt::Coro pull(py::object installer) {
    try {
        py::object remote = installer.attr("remote");
        bool reporting = zrt::truthy(remote);
        py::object constants = zrt::global("connector_constants");
        if (reporting) {
            installer.attr("args") = zrt::global("other").attr("DictionaryObject")(installer.attr("args"));
            py::object started = remote[py::str("send_status")](constants.attr("PULLING_DATASET"),
                                                                remote[py::str("channel_name")]);
            co_await started;
        }
        py::object args = installer.attr("args");
        py::object config = zrt::global("config");
        // Names from the platform become folders of the system folder's tree.
        for (auto [attribute, what] : {std::pair{"field_path_name", "field"},
                                       std::pair{"subfield_path_name", "subfield"},
                                       std::pair{"dataset", "dataset name"}}) {
            config.attr("folder_name")(args.attr(attribute), what);
        }
        py::object dataset_path = join_paths()(
            config.attr("get_system_folder_path")(), args.attr("field_path_name"),
            args.attr("subfield_path_name"), "datasets", args.attr("dataset"), "formats",
            config.attr("dataset_format_path_name"));
        io_operations().attr("create_folder_if_it_doesnt_exist")(dataset_path);
        if (zrt::truthy(zrt::global("system").attr("is_inside_gcloud_vm")())) {
            co_await cloud_way(installer, dataset_path);
        } else {
            co_await manifest_way(installer, dataset_path);
        }
        zrt::job_succeeded(installer, pull_job);
        if (reporting) {
            py::object finished = remote[py::str("send_status")](constants.attr("DATASET_PULLED"),
                                                                 remote[py::str("channel_name")]);
            co_await finished;
        }
    } catch (...) {
        zrt::job_failed(installer, pull_job);
    }
    co_return py::none();
}

} // namespace zimra_dataset_setup
