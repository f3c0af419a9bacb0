// JSON, YAML and text data files, and the persistent shelf. Each reader and
// writer reports any failure, the keyboard interrupt included, as its own
// exception class naming the path.
#include "operations.hpp"

namespace zimra_io_operations {
namespace {

// "<prefix><path>", the path as string formatting shows it.
auto path_message(const char *prefix, py::handle path) {
    return [prefix, path] { return join_text({py::str(prefix), zrt::format(path)}); };
}

py::object get_json_data_from_file(py::object path) {
    return wrapped(
        [&] {
            return zrt::closing(builtin("open")(path, "r"), [](py::object file) {
                return zrt::global("json").attr("load")(file);
            });
        },
        "JSONFileParseError", path_message("couldn't parse json data from ", path));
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

// Writes `text` with one `write` of a text-mode file, so that `path` ends up
// holding either its earlier content or all of the new one: the text goes to a
// fresh file beside the target, which then replaces it. A failed write or an
// interrupt leaves the earlier file as it was.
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
    py::object prefix = join_text({py::str("."), os_path.attr("basename")(target_text), py::str(".")});
    py::object flags = os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_EXCL");
    if (py::hasattr(os, "O_BINARY")) {
        flags = flags | os.attr("O_BINARY");
    }
    py::object temporary;
    py::object descriptor;
    for (int attempt = 0;; ++attempt) {
        py::object token = os.attr("urandom")(6).attr("hex")();
        temporary = os_path.attr("join")(folder, join_text({prefix, token, py::str(".tmp")}));
        try {
            // 0o666 before the umask: the mode a new file gets from open().
            descriptor = os.attr("open")(temporary, flags, 0666);
            break;
        } catch (py::error_already_set &err) {
            if (!zrt::error_is(err, PyExc_FileExistsError) || attempt >= 100) {
                throw;
            }
        }
    }
    try {
        py::object file;
        try {
            file = open(descriptor, "w");
        } catch (...) {
            os.attr("close")(descriptor);
            throw;
        }
        zrt::closing(file, [&](py::object f) { return f.attr("write")(text); });
        if (!status.is_none()) {
            os.attr("chmod")(temporary, stat.attr("S_IMODE")(status.attr("st_mode")));
        }
        os.attr("replace")(temporary, target);
    } catch (...) {
        try {
            os.attr("remove")(temporary);
        } catch (py::error_already_set &) {
            // The failure being reported matters more than a stray temporary.
        }
        throw;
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
