// JSON, YAML and text data files, and the persistent shelf. Each reader and
// writer reports any failure, the keyboard interrupt included, as its own
// exception class naming the path.
#include "descriptors.hpp"
#include "operations.hpp"

#include <zimra_runtime/json_nesting.hpp>

#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>

namespace zimra_io_operations {
namespace {

// "<prefix><path>", the path as string formatting shows it.
auto path_message(const char *prefix, py::handle path) {
    return [prefix, path] { return join_text({py::str(prefix), zrt::format(path)}); };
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
                return zrt::global("json").attr("loads")(text);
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

// The name of the one temporary file that saves of `name` use, hidden beside
// it. A fixed name means a save cut short (a kill, a power cut) leaves at most
// one leftover per file, which the next save of that file takes over. Names
// too long for the file system keep their start and a digest of the rest.
std::string temporary_name(const std::string &name) {
    constexpr size_t longest = 255;
    std::string temporary = "." + name + ".saving";
    if (temporary.size() <= longest) {
        return temporary;
    }
    uint64_t digest = 14695981039346656037ull; // FNV-1a
    for (char c : name) {
        digest = (digest ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(digest));
    return "." + name.substr(0, 200) + "~" + hex + ".saving";
}

bool same_file(int fd, int folder, const std::string &name) {
    struct stat open_status, named_status;
    return ::fstat(fd, &open_status) == 0 &&
           ::fstatat(folder, name.c_str(), &named_status, AT_SYMLINK_NOFOLLOW) == 0 &&
           open_status.st_dev == named_status.st_dev && open_status.st_ino == named_status.st_ino;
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

// A new, empty temporary file `name` in `folder`, owned by this save: it holds
// the lock on it for as long as it writes. Whatever stands at that name
// already is either a save of the same file running in another process (its
// lock makes this one wait until it is done) or a leftover of a save that died
// (nobody holds its lock), which is removed. Each save checks, once it holds
// the lock, that the name still leads to its file, so two saves never write
// into one temporary.
Fd claim_temporary(int folder, const std::string &name, py::handle shown_name) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        Fd fd(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       0666));
        bool fresh = fd.valid();
        if (!fresh) {
            if (errno != EEXIST) {
                raise_os_error(errno, shown_name);
            }
            fd.reset(::openat(folder, name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
            if (!fd.valid()) {
                if (errno == ELOOP || errno == ENOENT) {
                    ::unlinkat(folder, name.c_str(), 0); // a link at our name: not ours to follow
                    continue;
                }
                raise_os_error(errno, shown_name);
            }
        }
        lock_exclusively(fd.get(), shown_name);
        if (!same_file(fd.get(), folder, name)) {
            continue; // another save finished with it or removed it meanwhile
        }
        if (fresh) {
            return fd;
        }
        // A leftover, or the temporary of a save that has just finished and
        // whose rename we lost to: either way no one uses it any more.
        if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
            raise_os_error(errno, shown_name);
        }
    }
    raise_os_error(EAGAIN, shown_name);
}

// Writes `text` with one `write` of a text-mode file, so that `path` ends up
// holding either its earlier content or all of the new one: the text goes to a
// temporary file beside the target, which then replaces it. A failed write or
// an interrupt leaves the earlier file as it was; the file and then its folder
// are flushed to the disk before and after the swap, so a power cut cannot
// leave an empty or partial file behind either.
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
    std::string name =
        temporary_name(os.attr("fsencode")(os_path.attr("basename")(target_text)).cast<std::string>());
    py::object temporary = os_path.attr("join")(folder, os.attr("fsdecode")(py::bytes(name)));
    Fd descriptor = claim_temporary(folder_fd.get(), name, temporary);
    try {
        py::object file = open(descriptor.get(), "w", py::arg("closefd") = false);
        zrt::closing(file, [&](py::object f) { return f.attr("write")(text); });
        if (!status.is_none()) {
            os.attr("chmod")(temporary, stat.attr("S_IMODE")(status.attr("st_mode")));
        }
        os.attr("fsync")(descriptor.get());
        os.attr("replace")(temporary, target);
    } catch (...) {
        // The failure being reported matters more than a stray temporary; the
        // next save takes one over anyway.
        ::unlinkat(folder_fd.get(), name.c_str(), 0);
        throw;
    }
    os.attr("fsync")(folder_fd.get());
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
