// The checks that refuse a translation before anything is touched: an input
// that is no dataset, an output whose replacement would take more than an
// earlier output with it.
#include "folder_steps.hpp"

#include "setup.hpp"

#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zimra_runtime/errors.hpp>
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/python.hpp>
#include <zimra_runtime/wait.hpp>

namespace zimra_dataset_setup {

namespace {

// posixpath.dirname and basename of a native path.
std::string dirname_of(const std::string &path) {
    std::size_t slash = path.rfind('/');
    std::string head = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    if (head.find_first_not_of('/') != std::string::npos) {
        head.erase(head.find_last_not_of('/') + 1);
    }
    return head;
}

std::string basename_of(const std::string &path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The native form of `path` after "~" expansion, as the system takes it.
std::string expanded(py::handle path) {
    std::string native = to_native_path(zrt::global("os").attr("path").attr("expanduser")(path));
    if (native.find('\0') != std::string::npos) {
        zrt::raise_new(PyExc_ValueError, py::str("embedded null byte"));
    }
    return native;
}

// Where `native` leads, as far as it exists.
std::string resolved(const std::string &native) {
    std::optional<std::string> found = zfs::resolved_path(native);
    if (!found) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    return *found;
}

OutputPlace place_of(const std::string &expanded_output) {
    std::string given = expanded_output;
    given.erase(given.find_last_not_of('/') + 1);
    if (given.empty() && !expanded_output.empty() && expanded_output.front() == '/') {
        given = "/";
    }
    std::string last = basename_of(given);
    std::string folder;
    if (given == "/" || last.empty() || last == "." || last == "..") {
        folder = resolved(given.empty() ? std::string(".") : given);
    } else {
        std::string above = dirname_of(given);
        folder = zfs::join_native(resolved(above.empty() ? std::string(".") : above), last);
    }
    return {folder, dirname_of(folder), basename_of(folder)};
}

// The root of a mount, bind mounts within one file system included. Kernels
// without the statx attribute: a different device than the parent's, or the
// same inode (the root).
bool is_mount_point(const std::string &folder, const std::string &parent) {
    struct statx found {};
    if (::statx(AT_FDCWD, folder.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &found) == 0 &&
        (found.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
        return (found.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    }
    struct stat own {};
    struct stat above {};
    if (::lstat(folder.c_str(), &own) != 0 || ::stat(parent.c_str(), &above) != 0) {
        return false;
    }
    return own.st_dev != above.st_dev || own.st_ino == above.st_ino;
}

// What the output check needs to know of what lies at the output.
struct OutputState {
    bool exists = false;
    bool mount_point = false;
    bool empty = false;
    bool marked = false;
    int unreadable = 0; // errno of listing it
};

OutputState inspect_output(const std::string &folder, const std::string &parent, bool list) {
    OutputState state;
    struct stat found {};
    if (::lstat(folder.c_str(), &found) != 0) {
        return state;
    }
    state.exists = true;
    state.mount_point = is_mount_point(folder, parent);
    if (!list) {
        return state;
    }
    struct stat mark {};
    state.marked = ::lstat(zfs::join_native(folder, translation_mark).c_str(), &mark) == 0 && S_ISREG(mark.st_mode);
    state.empty = true;
    state.unreadable = zfs::for_each_name(folder, [&](const char *, unsigned char) {
        state.empty = false;
        return false; // one name is enough
    });
    if (state.unreadable != 0) {
        state.empty = false;
    }
    return state;
}

// Why a translation must not replace the existing output, or nothing when it
// may: it replaces only a folder that an earlier translation wrote (its
// mark), an empty one, or one of zimra's own.
//
// A mount point is refused rather than emptied in place: the finished output
// is renamed into place, which a mount point cannot be, and emptying it
// instead would leave a half-written output, or none, whenever a run fails,
// which the staging folder is there to prevent.
std::optional<std::string> replacement_refusal(const OutputState &state, bool zimras_own) {
    if (!state.exists) {
        return std::nullopt;
    }
    if (state.mount_point) {
        return std::string("is a mount point, which can't be replaced: choose a folder inside it");
    }
    if (zimras_own || state.empty || state.marked) {
        return std::nullopt;
    }
    if (state.unreadable != 0) {
        return std::string("can't be read (") + std::strerror(state.unreadable) +
               "): remove it or choose another folder";
    }
    return std::string("is not empty and no translation wrote it: remove it or choose another folder "
                       "(a translation replaces its output whole)");
}

[[noreturn]] void refuse(py::handle output, const std::string &what) {
    zrt::raise_new(PyExc_ValueError, py::str("the output folder {} {}").attr("format")(output, zrt::fsdecode(what)));
}

[[noreturn]] void refuse_as(py::handle output, const char *reason) {
    refuse(output, std::string("is replaced whole by the translation, so it can't be ") + reason);
}

// The folders whose relation to the output decides whether its removal may
// take more than an earlier output: all resolved.
struct Relations {
    std::string output;
    std::string input;
    std::optional<std::string> here; // none when the current folder is gone
    bool operator==(const Relations &) const = default;
};

Relations relations_of(const std::string &output, py::handle input) {
    Relations found{resolved(output), resolved(expanded(input)), std::nullopt};
    std::string here(PATH_MAX + 1, '\0');
    if (::getcwd(here.data(), here.size()) != nullptr) {
        found.here = resolved(here.c_str());
    }
    return found;
}

// The output is replaced whole: never anything whose removal takes the
// input, the user's files or zimra's own data with it.
void check_relations(py::handle output, const Relations &real, bool zimras_own) {
    py::object config = zrt::global("config");
    std::string home = resolved(expanded(py::str("~")));
    std::string data = resolved(expanded(config.attr("get_system_folder_path")()));
    std::string database = resolved(expanded(config.attr("get_database_folder_path")()));
    if (real.output == dirname_of(real.output)) {
        refuse_as(output, "the root folder");
    }
    if (real.output == home) {
        refuse_as(output, "your home folder");
    }
    if (zfs::holds(real.output, home)) {
        refuse_as(output, "a folder that contains your home folder");
    }
    if (zfs::holds(real.output, data) || zfs::holds(real.output, database)) {
        refuse_as(output, "zimra's data folder or a folder that contains it");
    }
    if (real.output == real.input) {
        refuse_as(output, "the input folder");
    }
    if (zfs::holds(real.output, real.input)) {
        refuse_as(output, "a folder that contains the input folder");
    }
    if (zfs::holds(real.input, real.output)) {
        refuse_as(output, "a folder inside the input folder");
    }
    // A shell standing in the output would be left in a removed folder. A
    // session's folders are zimra's own, wherever the agent stands.
    if (!zimras_own && real.here) {
        if (real.output == *real.here) {
            refuse_as(output, "the current folder: choose it from outside");
        }
        if (zfs::holds(real.output, *real.here)) {
            refuse_as(output, "a folder that contains the current folder: choose it from outside");
        }
    }
}

// What lies at the output and above it, found now rather than after the
// whole conversion.
void check_what_lies_there(py::handle output, const std::string &given, const OutputPlace &place,
                           bool zimras_own) {
    struct stat found {};
    if (::lstat(given.c_str(), &found) == 0 && S_ISLNK(found.st_mode)) {
        refuse(output, "is a symbolic link: give the folder it leads to instead");
    }
    if (::lstat(place.folder.c_str(), &found) == 0 &&
        !(::stat(place.folder.c_str(), &found) == 0 && S_ISDIR(found.st_mode))) {
        refuse(output, "is not a folder");
    }
    std::string parent = place.parent;
    while (::lstat(parent.c_str(), &found) != 0) {
        parent = dirname_of(parent);
    }
    if (!(::stat(parent.c_str(), &found) == 0 && S_ISDIR(found.st_mode))) {
        refuse(output, "can't be made: " + parent + " is not a folder");
    }
    if (::access(parent.c_str(), W_OK | X_OK) != 0) {
        refuse(output, "can't be written: the folder " + parent + " is not writable");
    }
    OutputState state = zrt::without_gil([&] { return inspect_output(place.folder, place.parent, !zimras_own); });
    if (std::optional<std::string> refusal = replacement_refusal(state, zimras_own)) {
        refuse(output, *refusal);
    }
}

// The translate command checks its output before it makes the translator,
// whose claim must not go without a check: the translator is made by other
// callers too. What the command's check found is kept for the claim that
// follows it, and taken only by that one: the claim judges what lies at the
// output afresh (it may have changed in between: a few system calls) but
// takes over the judgement of its relations to the input, the home and data
// folders unless the output, the input or the current folder resolves
// elsewhere by now.
struct CheckedOutput {
    std::string input;  // as given
    std::string output; // as given
    Relations relations;
    OutputPlace place;
};
std::optional<CheckedOutput> last_checked; // the GIL guards it

} // namespace

[[noreturn]] void raise_folder_error(const char *cls, const char *what, py::handle shown, int error) {
    py::object cause = py::reinterpret_borrow<py::object>(PyExc_OSError)(error, std::strerror(error), shown);
    zrt::raise_with_context(zrt::global("io_exceptions").attr(cls), cause,
                            py::str("{} {}: {}").attr("format")(what, shown, std::strerror(error)));
}

namespace {

CheckedOutput check(py::handle input, py::handle output, bool zimras_own) {
    std::optional<CheckedOutput> earlier = std::exchange(last_checked, std::nullopt);
    CheckedOutput checked{to_native_path(input), to_native_path(output), {}, {}};
    std::string given = expanded(output);
    checked.relations = relations_of(given, input);
    checked.place = place_of(given);
    bool judged = !zimras_own && earlier && earlier->output == checked.output && earlier->input == checked.input &&
                  earlier->relations == checked.relations && earlier->place.folder == checked.place.folder;
    if (!judged) {
        check_relations(output, checked.relations, zimras_own);
    }
    std::string spelled = given;
    spelled.erase(spelled.find_last_not_of('/') + 1);
    check_what_lies_there(output, spelled.empty() ? given : spelled, checked.place, zimras_own);
    return checked;
}

} // namespace

OutputPlace check_output(py::handle input, py::handle output, bool zimras_own) {
    return check(input, output, zimras_own).place;
}

void check_output_folder(py::object input, py::object output) { last_checked = check(input, output, false); }

void check_input_folder(py::handle source, py::handle label_format) {
    const std::string folder = to_native_path(source);
    auto unreadable = [&](int error) {
        raise_worded_os_error(error, py::str("the input folder {} cannot be read: {}")
                                         .attr("format")(source, std::strerror(error)));
    };
    struct stat status {};
    int error = folder.find('\0') != std::string::npos ? ENOENT : ::stat(folder.c_str(), &status) == 0 ? 0 : errno;
    if (error == ENOENT || error == ENOTDIR) {
        zrt::raise_new(PyExc_FileNotFoundError, py::str("the input folder {} does not exist").attr("format")(source));
    }
    if (error != 0) {
        unreadable(error); // a folder above it that can't be searched, a loop of links
    }
    if (!S_ISDIR(status.st_mode)) {
        zrt::raise_new(PyExc_NotADirectoryError, py::str("the input folder {} is not a folder").attr("format")(source));
    }
    const bool yolo = !label_format.equal(py::str("paddleocr"));
    struct stat manifest {};
    int manifest_error = ::stat(zfs::join_native(folder, "manifest.json").c_str(), &manifest) == 0 ? 0 : errno;
    // The YOLO layouts read the classes from the manifest, and the splits by
    // their names: a folder that can only be searched does for them.
    if (yolo && manifest_error == 0 && S_ISREG(manifest.st_mode)) {
        return;
    }
    bool empty = true;
    int listing_error = zfs::for_each_name(folder, [&](const char *, unsigned char) {
        empty = false;
        return false; // one name is enough
    });
    if (listing_error != 0) {
        unreadable(listing_error);
    }
    // An empty folder is more likely a wrong path than a dataset of nothing,
    // whatever the layout.
    if (empty) {
        zrt::raise_new(PyExc_ValueError,
                       py::str("the input folder {} is empty: there is nothing to translate").attr("format")(source));
    }
    if (manifest_error != 0 && manifest_error != ENOENT) {
        unreadable(manifest_error); // listed, but not searched
    }
    if (yolo) {
        zrt::raise_new(PyExc_ValueError,
                       py::str("the input folder {} is not a dataset in the pulled layout: it has no "
                               "manifest.json")
                           .attr("format")(source));
    }
}

void register_folders(py::module_ &m) {
    m.def("check_output_folder", &check_output_folder, py::arg("input_folder"), py::arg("output_folder"),
          "Raises ValueError when a translation of `input_folder` must not write `output_folder`.");
    m.def("_remove_leftover", &remove_leftover, py::arg("folder"),
          "Removes a folder a translation left beside its output: the removal a helper process runs.");
}

} // namespace zimra_dataset_setup
