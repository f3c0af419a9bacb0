// File and folder operations. The single operations report any failure as
// their own exception class naming the paths; the two batches over them stop
// at the first failure. Moving and copying into a folder pass the host's
// error through.
//
// Copies and tree removals are the file layer's, run without the GIL; they
// fail as the host's shutil functions do (the same exception classes, with
// the same paths), and a Ctrl-C between two entries ends them.
#include "descriptors.hpp"
#include "operations.hpp"

#include <zimra_fs/copy.hpp>
#include <zimra_fs/remove.hpp>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <zimra_runtime/errors.hpp>
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/python.hpp>
#include <zimra_runtime/service.hpp>
#include <zimra_runtime/wait.hpp>

namespace zimra_io_operations {
namespace {

py::object os() { return zrt::global("os"); }
py::object shutil() { return zrt::global("shutil"); }

// A question a file job asks between its steps, without the GIL: has a
// signal handler (Ctrl-C) raised? Its error is kept, to be raised once the
// job is back.
class Interruption {
public:
    bool check() {
        return zrt::with_gil([this] {
            if (PyErr_CheckSignals() == 0) {
                return false;
            }
            error_.emplace();
            return true;
        });
    }
    zfs::Stopped stopped() {
        return [this] { return check(); };
    }
    void raise_if_any() {
        if (error_) {
            py::error_already_set error = std::move(*error_);
            error_.reset();
            throw error;
        }
    }

private:
    std::optional<py::error_already_set> error_;
};

// The host's error for a path that is no regular file: "`path` is a named
// pipe" for a pipe, as shutil words it.
[[noreturn]] void raise_named_pipe(py::handle path) {
    py::object text = py::str("`{}` is a named pipe").attr("format")(path);
    zrt::raise(shutil().attr("SpecialFileError")(text));
}

// shutil.copyfile: the content of `source` into the file `destination`,
// which is made or emptied; no mode, no times.
void copy_content(py::handle source, py::handle destination) {
    std::string from = zrt::fsencode(source);
    std::string to = zrt::fsencode(destination);
    struct stat from_status {}, to_status {};
    bool from_found = ::stat(from.c_str(), &from_status) == 0;
    bool to_found = ::stat(to.c_str(), &to_status) == 0;
    if (from_found && to_found && from_status.st_dev == to_status.st_dev && from_status.st_ino == to_status.st_ino) {
        py::object text = py::str("{!r} and {!r} are the same file").attr("format")(source, destination);
        zrt::raise(shutil().attr("SameFileError")(text));
    }
    if (from_found && S_ISFIFO(from_status.st_mode)) {
        raise_named_pipe(source);
    }
    if (to_found && S_ISFIFO(to_status.st_mode)) {
        raise_named_pipe(destination);
    }
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid() || ::fstat(in.get(), &from_status) != 0) {
        raise_os_error(errno, source);
    }
    if (S_ISDIR(from_status.st_mode)) {
        raise_os_error(EISDIR, source);
    }
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!out.valid()) {
        int error = errno;
        if (error == EISDIR && !py::bool_(os().attr("path").attr("exists")(destination))) {
            zrt::raise_new(PyExc_FileNotFoundError, py::str("Directory does not exist: ") + py::str(destination));
        }
        raise_os_error(error, destination);
    }
    Interruption interruption;
    zfs::Reflinks reflinks;
    int error = zrt::without_gil([&] {
        int copied = zfs::copy_content(in.get(), out.get(), from_status.st_size, reflinks, interruption.stopped());
        return copied != 0 ? copied : out.close();
    });
    interruption.raise_if_any();
    if (error != 0) {
        raise_os_error(error, destination);
    }
}

// One entry a folder's copy could not take, as shutil.copytree lists it:
// (source, destination, why).
struct NotCopied {
    std::string from, to;
    int error = 0;
    bool pipe = false;
    bool other = false;
};

py::tuple as_host_lists_it(py::handle os, const NotCopied &entry) {
    py::object from = os.attr("fsdecode")(py::bytes(entry.from));
    py::object to = os.attr("fsdecode")(py::bytes(entry.to));
    py::object why;
    if (entry.pipe) {
        why = py::str("`{}` is a named pipe").attr("format")(from);
    } else if (entry.other) {
        why = py::str("{} is neither a file nor a folder").attr("format")(from);
    } else {
        why = py::str(zrt::lookup("builtins", "OSError")(entry.error, std::strerror(entry.error), from));
    }
    return py::make_tuple(from, to, why);
}

// shutil.copytree with its defaults: `destination` (whose missing parents
// are made) must not exist; links are followed; modes and times are kept.
// Every entry that cannot be copied is passed over and listed in the one
// shutil.Error raised at the end.
void copy_tree(py::handle source, py::handle destination) {
    py::object os = zimra_io_operations::os();
    std::string from = zrt::fsencode(source);
    std::string to = zrt::fsencode(destination);
    // The source is read before anything is made.
    if (Fd listed(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); !listed.valid()) {
        raise_os_error(errno, source);
    }
    py::object parent = os.attr("path").attr("dirname")(os.attr("fspath")(destination));
    if (zrt::truthy(parent) && !py::bool_(os.attr("path").attr("exists")(parent))) {
        os.attr("makedirs")(parent, py::arg("exist_ok") = true);
    }
    std::vector<NotCopied> not_copied;
    Interruption interruption;
    zfs::TreeCopy how;
    how.stopped = interruption.stopped();
    how.left_out = [&](zfs::LeftOut why, const std::string &entry, const std::string &copy, int error) {
        NotCopied left{entry, copy, error};
        if (why == zfs::LeftOut::neither_file_nor_folder) {
            struct stat status {};
            left.pipe = ::stat(entry.c_str(), &status) == 0 && S_ISFIFO(status.st_mode);
            left.other = !left.pipe;
        }
        not_copied.push_back(std::move(left));
        return true;
    };
    auto failed = zrt::without_gil([&] { return zfs::copy_tree(from, to, how); });
    interruption.raise_if_any();
    if (failed) {
        raise_os_error(failed->error, failed->path == from ? source : destination);
    }
    if (!not_copied.empty()) {
        py::list listed;
        for (const NotCopied &entry : not_copied) {
            listed.append(as_host_lists_it(os, entry));
        }
        zrt::raise(shutil().attr("Error")(listed));
    }
}

// shutil.rmtree: the folder `path` and everything in it; a file or a link
// (to a folder too) is refused.
void remove_tree(py::handle path) {
    std::string native = zrt::fsencode(path);
    struct stat status {};
    if (::lstat(native.c_str(), &status) != 0) {
        raise_os_error(errno, path);
    }
    if (S_ISLNK(status.st_mode)) {
        zrt::raise_new(PyExc_OSError, py::str("Cannot call rmtree on a symbolic link"));
    }
    if (!S_ISDIR(status.st_mode)) {
        raise_os_error(ENOTDIR, path);
    }
    Interruption interruption;
    int error = zrt::without_gil([&] { return zfs::remove_tree(native, [&] { return !interruption.check(); }); });
    interruption.raise_if_any();
    if (error != 0) {
        raise_os_error(error, path);
    }
}

// "<prefix><path>" with the path's text as the caller gave it.
auto one_path_message(const char *prefix, py::handle path) {
    return [prefix, path] { return join_text({py::str(prefix), py::str(path)}); };
}

// "<prefix><source> to <destination>".
auto two_path_message(const char *prefix, py::handle source, py::handle destination) {
    return [prefix, source, destination] {
        return join_text({py::str(prefix), py::str(source), py::str(" to "), py::str(destination)});
    };
}

void create_folder_if_it_doesnt_exist(py::object path) {
    wrapped([&] { os().attr("makedirs")(path, py::arg("exist_ok") = true); },
            "FolderCreationError", one_path_message("couldn't create ", path));
}

void create_folders_if_they_dont_exist(py::object paths) {
    for (py::handle path : paths) {
        zrt::global("create_folder_if_it_doesnt_exist")(path);
    }
}

void copy_folder(py::object source, py::object destination) {
    wrapped([&] { copy_tree(source, destination); }, "FolderCopyError",
            two_path_message("couldn't copy folder from ", source, destination));
}

void copy_file(py::object source, py::object destination) {
    wrapped([&] { copy_content(source, destination); }, "FileCopyError",
            two_path_message("couldn't copy file from ", source, destination));
}

void rename_file(py::object path, py::object new_path) {
    wrapped([&] { os().attr("rename")(path, new_path); }, "FileRenameError",
            two_path_message("couldn't rename ", path, new_path));
}

// Folders are renamed exactly like files, and fail the same way.
void rename_folder(py::object path, py::object new_path) {
    wrapped([&] { os().attr("rename")(path, new_path); }, "FileRenameError",
            two_path_message("couldn't rename ", path, new_path));
}

void remove_file(py::object path) {
    wrapped([&] { os().attr("remove")(path); }, "FileRemovalError",
            one_path_message("couldn't remove ", path));
}

void remove_files(py::object paths) {
    for (py::handle path : paths) {
        zrt::global("remove_file")(path);
    }
}

void remove_folder(py::object path) {
    wrapped([&] { remove_tree(path); }, "FolderRemovalError",
            one_path_message("couldn't remove ", path));
}

// The existence test is not part of the wrapped removal: a dangling link is
// absent and left alone.
void remove_folder_if_it_exists(py::object path) {
    if (!py::bool_(os().attr("path").attr("exists")(path))) {
        return;
    }
    wrapped([&] { remove_tree(path); }, "FolderRemovalError",
            one_path_message("couldn't remove ", path));
}

// Into a folder that is not there the host would rename or copy each element
// onto the folder's own path, each one replacing the one before; so the
// folder must exist before the first element is touched.
void move_files_to_folder(py::object files, py::object folder) {
    bool checked = false;
    for (py::handle file : files) {
        if (!checked) {
            require_folder(os(), folder);
            checked = true;
        }
        shutil().attr("move")(file, folder);
    }
}

void copy_files_to_folder(py::object files, py::object folder) {
    bool checked = false;
    for (py::handle file : files) {
        if (!checked) {
            require_folder(os(), folder);
            checked = true;
        }
        // shutil.copy: the content, then the mode.
        py::object os_path = os().attr("path");
        py::object copy = os_path.attr("join")(folder, os_path.attr("basename")(file));
        copy_content(file, copy);
        py::object status = os().attr("stat")(file);
        os().attr("chmod")(copy, zrt::import("stat").attr("S_IMODE")(status.attr("st_mode")));
    }
}

} // namespace

void register_files(py::module_ &m) {
    m.def("create_folder_if_it_doesnt_exist", &create_folder_if_it_doesnt_exist, py::arg("path"));
    m.def("create_folders_if_they_dont_exist", &create_folders_if_they_dont_exist,
          py::arg("paths"));
    m.def("copy_folder", &copy_folder, py::arg("source"), py::arg("destination"));
    m.def("copy_file", &copy_file, py::arg("source"), py::arg("destination"));
    m.def("rename_file", &rename_file, py::arg("path"), py::arg("new_path"));
    m.def("rename_folder", &rename_folder, py::arg("path"), py::arg("new_path"));
    m.def("remove_file", &remove_file, py::arg("path"));
    m.def("remove_files", &remove_files, py::arg("paths"));
    m.def("remove_folder", &remove_folder, py::arg("path"));
    m.def("remove_folder_if_it_exists", &remove_folder_if_it_exists, py::arg("path"));
    m.def("move_files_to_folder", &move_files_to_folder, py::arg("files"), py::arg("folder"));
    m.def("copy_files_to_folder", &copy_files_to_folder, py::arg("files"), py::arg("folder"));
}

} // namespace zimra_io_operations
