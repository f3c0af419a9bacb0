// JSON, YAML and text data files, and the persistent shelf. Each reader and
// writer reports any failure, the keyboard interrupt included, as its own
// exception class naming the path.
#include "descriptors.hpp"
#include "operations.hpp"

#include <zimra_fs/json.hpp>
#include <zimra_fs/replace.hpp>
#include <zimra_runtime/errors.hpp>
#include <zimra_runtime/json_nesting.hpp>
#include <zimra_runtime/json_python.hpp>
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/python.hpp>
#include <zimra_runtime/wait.hpp>

#include <string>
#include <string_view>
#include <sys/file.h>
#include <utility>

namespace zimra_io_operations {
namespace {

// "<prefix><path>", the path as string formatting shows it.
auto path_message(const char *prefix, py::handle path) {
    return [prefix, path] { return join_text({py::str(prefix), zrt::format(path)}); };
}

// json.loads(text), read by the file layer's reader. What that reader
// refuses, and an integer past the interpreter's limit on digits, go to
// json.loads itself, which names what is wrong.
py::object json_value(py::handle text) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_Check(text.ptr()) ? PyUnicode_AsUTF8AndSize(text.ptr(), &size) : nullptr;
    if (data == nullptr) {
        PyErr_Clear(); // not a str, or lone surrogates in it: json.loads names it
    } else if (zfs::Json document; document.parse(std::string_view(data, static_cast<std::size_t>(size)),
                                                   zrt::json_nesting_limit)) {
        try {
            return zrt::JsonToPython().value(document.root());
        } catch (py::error_already_set &err) {
            if (!err.matches(PyExc_ValueError)) {
                throw;
            }
        }
    }
    return zrt::global("json").attr("loads")(text);
}

// A file of outside data: its nesting is bounded before Python's reader,
// whose own limit depends on the caller's stack, sees it.
py::object get_json_data_from_file(py::object path) {
    bool too_deep = false;
    return wrapped(
        [&] {
            return zrt::closing(builtin("open")(path, "r"), [&](py::object file) {
                // json.load reads the whole text first as well.
                py::object text = file.attr("read")();
                if (zrt::json_too_deep_text(text.ptr())) {
                    too_deep = true;
                    zrt::raise_new(PyExc_ValueError, zrt::json_too_deep_reason());
                }
                return json_value(text);
            });
        },
        "JSONFileParseError", [&] {
            py::str reason = too_deep ? py::str(": " + zrt::json_too_deep_reason()) : py::str("");
            return join_text({py::str("couldn't parse json data from "), zrt::format(path), reason});
        });
}

py::object get_data_from_yaml_file(py::object path) {
    return wrapped(
        [&] {
            return zrt::closing(builtin("open")(path), [](py::object file) {
                py::object yaml = zrt::global("yaml");
                return yaml.attr("load")(file, py::arg("Loader") = yaml.attr("SafeLoader"));
            });
        },
        "YAMLFileParseError", path_message("couldn't parse yaml data from ", path));
}

// Blocks until this process holds the lock on `fd`; Ctrl-C still ends the wait.
void lock_exclusively(int fd, py::handle shown_name) {
    for (;;) {
        int result = zrt::without_gil([fd] { return ::flock(fd, LOCK_EX); });
        if (result == 0) {
            return;
        }
        if (errno != EINTR) {
            raise_os_error(errno, shown_name);
        }
        zrt::check_signals();
    }
}

// A save's steps as the module's callers see them: the text goes through the
// module's `open` in one `write`, the flushes and the swap through its `os`;
// the file layer does the rest of the replacement.
class SaveSteps final : public zfs::ReplaceSteps {
public:
    SaveSteps(py::object os, py::object open, py::object text, py::object temporary, py::object target)
        : os_(std::move(os)), open_(std::move(open)), text_(std::move(text)), temporary_(std::move(temporary)),
          target_(std::move(target)) {}

    int write(int fd) override {
        py::object file = open_(fd, "w", py::arg("closefd") = false);
        zrt::closing(file, [&](py::object f) { return f.attr("write")(text_); });
        return 0;
    }
    int lock(int fd) override {
        lock_exclusively(fd, temporary_);
        return 0;
    }
    int sync(int fd) override {
        os_.attr("fsync")(fd);
        return 0;
    }
    int rename(int, const std::string &, const std::string &) override {
        os_.attr("replace")(temporary_, target_);
        return 0;
    }

private:
    py::object os_, open_, text_, temporary_, target_;
};

// Writes `text` with one `write` of a text-mode file, so that `path` ends up
// holding either its earlier content or all of the new one: the file layer's
// replacement, whose temporary takes the text and then the target's name. A
// failed write or an interrupt leaves the earlier file as it was; a power cut
// cannot leave an empty or partial file behind either.
void write_text_replacing(py::object path, py::object text) {
    py::object os = zrt::global("os");
    py::object os_path = os.attr("path");
    py::object open = builtin("open");

    // A link is written through, as opening it for writing would.
    py::object target = path;
    if (py::bool_(os_path.attr("islink")(path))) {
        target = os_path.attr("realpath")(path);
    }
    py::object status = py::none();
    try {
        status = os.attr("stat")(target);
    } catch (py::error_already_set &err) {
        if (!zrt::error_is(err, PyExc_FileNotFoundError)) {
            throw;
        }
    }
    py::object stat = zrt::import("stat");
    if (!status.is_none() && !py::bool_(stat.attr("S_ISREG")(status.attr("st_mode")))) {
        // Not a regular file (a device, a pipe; a folder fails here): nothing
        // to preserve, and nothing that could be replaced safely.
        py::object file = open(target, "w");
        zrt::closing(file, [&](py::object f) { return f.attr("write")(text); });
        return;
    }

    py::object target_text = os.attr("fsdecode")(target);
    py::object folder = os_path.attr("dirname")(target_text);
    if (py::len(folder) == 0) {
        folder = os.attr("curdir");
    }
    Fd folder_fd(::open(os.attr("fsencode")(folder).cast<std::string>().c_str(),
                        O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder_fd.valid()) {
        raise_os_error(errno, folder);
    }
    std::string name = os.attr("fsencode")(os_path.attr("basename")(target_text)).cast<std::string>();
    py::object temporary =
        os_path.attr("join")(folder, os.attr("fsdecode")(py::bytes(zfs::temporary_name(name))));
    SaveSteps steps(os, open, text, temporary, target);
    if (int error = zfs::replace_file(folder_fd.get(), name, steps)) {
        raise_os_error(error, temporary);
    }
}

void save_json_to_new_file(py::object path, py::object data) {
    wrapped(
        [&] {
            py::object text = zrt::global("json").attr("dumps")(data, py::arg("indent") = 4);
            write_text_replacing(path, text);
        },
        "JSONFileCreationError", path_message("couldn't save json data to ", path));
}

void save_data_to_yaml_file(py::object path, py::object data) {
    wrapped(
        [&] {
            py::object text = zrt::global("yaml").attr("dump")(data);
            write_text_replacing(path, text);
        },
        "YAMLFileCreationError", path_message("couldn't save yaml data to ", path));
}

void save_to_txt_file(py::object path, py::object data) {
    wrapped([&] { write_text_replacing(path, data); }, "TXTFileCreationError",
            path_message("couldn't save txt data to ", path));
}

// Write-back keeps every entry read in memory and stores it again at sync or
// close, so callers may change nested values in place.
py::object open_shelve(py::object path) {
    return zrt::global("shelve").attr("open")(path, py::arg("writeback") = true);
}

} // namespace

void register_data_files(py::module_ &m) {
    m.def("get_json_data_from_file", &get_json_data_from_file, py::arg("path"));
    m.def("get_data_from_yaml_file", &get_data_from_yaml_file, py::arg("path"));
    m.def("save_json_to_new_file", &save_json_to_new_file, py::arg("path"), py::arg("data"));
    m.def("save_data_to_yaml_file", &save_data_to_yaml_file, py::arg("path"), py::arg("data"));
    m.def("save_to_txt_file", &save_to_txt_file, py::arg("path"), py::arg("data"));
    m.def("open_shelve", &open_shelve, py::arg("path"));
}

} // namespace zimra_io_operations
