// The translation's input and output folders: the checks that refuse a run
// before anything is touched, the output's lock, the staging folder and the
// swap that puts a finished output in place.
#include "folders.hpp"

#include "setup.hpp"

#include <zimra_runtime/paths.hpp>
#include <zimra_runtime/posix.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zimra_dataset_setup {

// Locks are flock(2) locks: the kernel drops them with the process however
// it ends, so a killed run never leaves a held lock behind.
//
// The output's lock is a hidden file beside the output, ".OUTPUT.translation-lock",
// not the output folder itself: the output may not exist yet, and the swap
// renames it away while the run still needs the lock. Beside it, the file
// survives the swap, and every spelling of the output (a trailing slash,
// "out/.", a linked parent folder) resolves to the same file. A second run
// does not wait: it is refused at once (LOCK_NB), so two runs starting at
// the same instant cannot both win. The holder removes the file while still
// holding it; a run that opened the file just before it was removed may then
// lock the removed file, so a lock counts only when the file at the path is
// still the one locked, else the run opens the path afresh. A killed run
// leaves the file unlocked: the next run locks and removes it.
class OutputFolder::Lock {
public:
    Lock() = default;
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
    ~Lock() { release(); }

    // 0, or the errno of the failing call (EWOULDBLOCK: another run holds it).
    int take_folder(const std::string &folder) {
        zrt::Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid()) {
            return errno;
        }
        if (int error = lock(fd.get())) {
            return error;
        }
        fd_ = std::move(fd);
        return 0;
    }

    // A lock file, made when missing and removed on release.
    int take_file(const std::string &file) {
        // Bounded: each retry means a holder ended meanwhile.
        for (int attempt = 0; attempt < 16; ++attempt) {
            zrt::Fd fd(::open(file.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
            if (!fd.valid()) {
                return errno;
            }
            if (int error = lock(fd.get())) {
                return error;
            }
            struct stat held {};
            struct stat named {};
            if (::fstat(fd.get(), &held) == 0 && ::lstat(file.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
                held.st_ino == named.st_ino) {
                fd_ = std::move(fd);
                file_ = file;
                return 0;
            }
        }
        return EWOULDBLOCK;
    }

    int descriptor() const { return fd_.get(); }

    void release() {
        if (!fd_.valid()) {
            return;
        }
        if (!file_.empty()) {
            ::unlink(file_.c_str());
        }
        fd_.reset();
    }

private:
    static int lock(int fd) {
        int result;
        do {
            result = ::flock(fd, LOCK_EX | LOCK_NB);
        } while (result != 0 && errno == EINTR);
        return result == 0 ? 0 : errno;
    }

    zrt::Fd fd_;
    std::string file_;
};

namespace {

// Each run's staging folder is ".OUTPUT.translating-<hex>" beside the output.
// Where the file system can't swap two folders in one step, the previous
// output waits as ".OUTPUT.replaced-<hex>" between the two renames that take
// its place: whole, so a run killed there leaves it to be put back.
constexpr const char *staging_purpose = "translating";
constexpr const char *replaced_purpose = "replaced";
// A folder too large to remove within a cancellation's moment (a staging
// folder, a replaced output) waits for its removal as ".OUTPUT.discarded-<hex>".
constexpr const char *discarded_purpose = "discarded";

// What goes at once when a folder is removed: a cancelled translation ends
// promptly. A file costs far more to remove while its pages wait for the
// disk, or once they are on it (its blocks are freed, and on some file
// systems trimmed, there and then), so time bounds it as well as a count. A
// small tree (`small_tree` entries at most) always goes whole, however busy
// the machine, so that what a run leaves does not depend on the moment. The
// rest of a larger tree goes to a helper process (see hand_to_helper).
constexpr std::size_t small_tree = 256;
constexpr std::size_t removed_at_once = 2048;
constexpr auto removing_at_once = std::chrono::milliseconds(20);

// Removes `folder` as zrt::remove_tree does within the budget `go_on()`,
// with the faults a test asked for.
template <class GoOn> int remove_entries(const std::string &folder, const OutputFaults &faults, GoOn &&go_on) {
    return zrt::remove_tree(folder, [&](const char *name) {
        if (!faults.unremovable.empty() && faults.unremovable == name) {
            return EPERM;
        }
        if (!go_on()) {
            return EINPROGRESS;
        }
        if (faults.pace_ms > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(faults.pace_ms));
        }
        return 0;
    });
}

// A large removal outlives the run: a user's command ends when its work is
// done, and an agent's stop is not held up by minutes of unlinking. The
// helper is this interpreter in a session of its own (a Ctrl-C or a hangup
// of the terminal never reaches it), with /dev/null for its standard streams
// (a caller reading the command's output sees it end with the command) and
// the folder's lock as descriptor 3, the same open lock, so no other run
// takes the folder between the hand-over and the end of the removal. It
// forks once more and its first process ends, so nobody has to reap the
// removal: this thread waits only until the helper has imported the module
// it removes with. The helper finds its modules as this process does (its
// environment, this package's folder first, never the current folder) and
// then leaves the current folder, which it would otherwise keep busy. A
// removal that is killed leaves the folder to the next run into the same
// output, as a killed run does.
constexpr const char *helper_program = R"(import os, sys
os.closerange(4, os.sysconf("SC_OPEN_MAX"))
sys.path.insert(0, sys.argv[2])
from zimra.__internal.controllers.dataset import setup
os.chdir("/")
if os.fork():
    os._exit(0)
setup._remove_leftover(sys.argv[1])
)";

// 0 once a helper removes `folder` holding the lock `locked`, else the
// errno of what failed (the caller then removes the folder itself).
int hand_to_helper(const std::string &folder, int locked, const std::string &python, const std::string &root,
                   const std::vector<std::string> &environment) {
    if (python.empty() || root.empty()) {
        return ENOENT;
    }
    // Never descriptor 3 itself: the child's copy is made by dup2, which
    // leaves it open across the exec.
    zrt::Fd lock(::fcntl(locked, F_DUPFD_CLOEXEC, 4));
    if (!lock.valid()) {
        return errno;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (int error = ::posix_spawn_file_actions_init(&actions)) {
        return error;
    }
    if (int error = ::posix_spawnattr_init(&attributes)) {
        ::posix_spawn_file_actions_destroy(&actions);
        return error;
    }
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
        sigaddset(&defaults, number);
    }
    int error = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    error = error != 0 ? error : ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    error = error != 0 ? error : ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    error = error != 0 ? error : ::posix_spawn_file_actions_adddup2(&actions, lock.get(), 3);
    error = error != 0 ? error : ::posix_spawnattr_setsigmask(&attributes, &none);
    error = error != 0 ? error : ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    error = error != 0 ? error
                       : ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                                                     POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    if (error == 0) {
        std::vector<char *> argv{const_cast<char *>(python.c_str()), const_cast<char *>("-P"),
                                 const_cast<char *>("-c"), const_cast<char *>(helper_program),
                                 const_cast<char *>(folder.c_str()), const_cast<char *>(root.c_str()), nullptr};
        std::vector<char *> variables;
        for (const std::string &variable : environment) {
            variables.push_back(const_cast<char *>(variable.c_str()));
        }
        variables.push_back(nullptr);
        error = ::posix_spawn(&pid, python.c_str(), &actions, &attributes, argv.data(), variables.data());
    }
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        return error;
    }
    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) {
        // Reaped by another watcher of this process's children (or SIGCHLD
        // ignored): it started, which is all that can be known.
        return errno == ECHILD ? 0 : errno;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : ECHILD;
}

constexpr std::size_t token_length = 12;

std::string join(const std::string &folder, const std::string &name) {
    return !folder.empty() && folder.back() == '/' ? folder + name : folder + "/" + name;
}

std::string sibling_prefix(const std::string &name, const char *purpose) {
    return "." + name + "." + purpose + "-";
}

bool is_sibling_name(const std::string &entry, const std::string &prefix) {
    if (entry.size() != prefix.size() + token_length || entry.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    for (std::size_t i = prefix.size(); i < entry.size(); ++i) {
        char c = entry[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// A fresh name for a hidden sibling of the output.
std::string sibling(const std::string &parent, const std::string &name, const char *purpose) {
    static const char digits[] = "0123456789abcdef";
    std::random_device random;
    std::string token;
    while (token.size() < token_length) {
        unsigned bits = random();
        for (int i = 0; i < 8 && token.size() < token_length; ++i, bits >>= 4) {
            token += digits[bits & 0xf];
        }
    }
    return join(parent, sibling_prefix(name, purpose) + token);
}

std::string unused_sibling(const std::string &parent, const std::string &name, const char *purpose) {
    for (;;) {
        std::string candidate = sibling(parent, name, purpose);
        struct stat found {};
        if (::lstat(candidate.c_str(), &found) != 0 && errno == ENOENT) {
            return candidate;
        }
    }
}

int write_mark(const std::string &path) {
    static const char text[] =
        "This folder was written by a zimra dataset translation; the next translation into it replaces it "
        "whole.\n";
    zrt::Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file.valid()) {
        return errno;
    }
    int error = zrt::write_all(file.get(), text, sizeof text - 1);
    int closed = file.close();
    return error != 0 ? error : closed;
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

// What the output check needs to know of an existing output folder.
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
    state.marked = ::lstat(join(folder, translation_mark).c_str(), &mark) == 0 && S_ISREG(mark.st_mode);
    DIR *stream = ::opendir(folder.c_str());
    if (stream == nullptr) {
        state.unreadable = errno;
        return state;
    }
    state.empty = true;
    while (dirent *entry = ::readdir(stream)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            state.empty = false;
            break;
        }
    }
    ::closedir(stream);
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

// The output named as the kernel would name it, so that every spelling of one
// folder finds the same staging folders and lock: the parent folder resolved,
// the last name kept as it is (a link there is refused, never followed).
// "out/", "out/." and "out/.." name out, out and the folder above it.
struct OutputPlace {
    py::object folder;
    py::object parent;
    py::object name;
    py::object given; // the text as given, ~ expanded, trailing slashes dropped
};

OutputPlace place_of(py::handle output) {
    py::object path = zrt::global("os").attr("path");
    py::object expanded = path.attr("expanduser")(output);
    py::object given = expanded.attr("rstrip")("/");
    if (py::len(given) == 0 && zrt::truthy(expanded.attr("startswith")("/"))) {
        given = py::str("/");
    }
    py::object last = path.attr("basename")(given);
    py::object folder;
    if (given.equal(py::str("/")) || last.equal(py::str("")) || last.equal(py::str(".")) ||
        last.equal(py::str(".."))) {
        folder = path.attr("realpath")(py::len(given) == 0 ? py::str(".") : given);
    } else {
        py::object above = path.attr("dirname")(given);
        folder = path.attr("join")(path.attr("realpath")(py::len(above) == 0 ? py::str(".") : above), last);
    }
    return {folder, path.attr("dirname")(folder), path.attr("basename")(folder), given};
}

OutputPlace check_output(py::handle input, py::handle output, bool zimras_own) {
    py::object os = zrt::global("os");
    py::object path = os.attr("path");
    OutputPlace place = place_of(output);
    auto resolved = [&](py::handle folder) { return path.attr("realpath")(path.attr("expanduser")(folder)); };
    // Holds `inner` or is it: the runtime's one test, on resolved paths.
    auto holds = [](py::handle folder, py::handle inner) {
        return zrt::holds(to_native_path(folder), to_native_path(inner));
    };
    auto refuse = [&](const std::string &what) {
        zrt::raise_new(PyExc_ValueError, py::str("the output folder {} {}").attr("format")(output, what));
    };
    auto refuse_as = [&](const char *reason) {
        refuse(std::string("is replaced whole by the translation, so it can't be ") + reason);
    };

    // The output is replaced whole: never anything whose removal takes the
    // input, the user's files or zimra's own data with it.
    py::object real = resolved(output);
    py::object real_input = resolved(input);
    py::object home = resolved(py::str("~"));
    py::object config = zrt::global("config");
    py::object data = resolved(config.attr("get_system_folder_path")());
    py::object database = resolved(config.attr("get_database_folder_path")());
    if (real.equal(path.attr("dirname")(real))) {
        refuse_as("the root folder");
    }
    if (real.equal(home)) {
        refuse_as("your home folder");
    }
    if (holds(real, home)) {
        refuse_as("a folder that contains your home folder");
    }
    if (holds(real, data) || holds(real, database)) {
        refuse_as("zimra's data folder or a folder that contains it");
    }
    if (real.equal(real_input)) {
        refuse_as("the input folder");
    }
    if (holds(real, real_input)) {
        refuse_as("a folder that contains the input folder");
    }
    if (holds(real_input, real)) {
        refuse_as("a folder inside the input folder");
    }
    // A shell standing in the output would be left in a removed folder. A
    // session's folders are zimra's own, wherever the agent stands.
    if (!zimras_own) {
        py::object here = py::none();
        try {
            here = path.attr("realpath")(os.attr("getcwd")());
        } catch (py::error_already_set &) {
            // The current folder is gone already: nothing to keep.
        }
        if (!here.is_none() && real.equal(here)) {
            refuse_as("the current folder: choose it from outside");
        }
        if (!here.is_none() && holds(real, here)) {
            refuse_as("a folder that contains the current folder: choose it from outside");
        }
    }

    // Found now rather than after the whole conversion.
    if (zrt::truthy(path.attr("islink")(place.given))) {
        refuse("is a symbolic link: give the folder it leads to instead");
    }
    if (zrt::truthy(path.attr("lexists")(place.folder)) && !zrt::truthy(path.attr("isdir")(place.folder))) {
        refuse("is not a folder");
    }
    py::object parent = place.parent;
    while (!zrt::truthy(path.attr("lexists")(parent))) {
        parent = path.attr("dirname")(parent);
    }
    if (!zrt::truthy(path.attr("isdir")(parent))) {
        refuse(py::str("can't be made: {} is not a folder").attr("format")(parent).cast<std::string>());
    }
    py::int_ access_mode(os.attr("W_OK").cast<int>() | os.attr("X_OK").cast<int>());
    if (!zrt::truthy(os.attr("access")(parent, access_mode))) {
        refuse(py::str("can't be written: the folder {} is not writable").attr("format")(parent).cast<std::string>());
    }

    std::string folder = to_native_path(place.folder);
    std::string above = to_native_path(place.parent);
    OutputState state = zrt::without_gil([&] { return inspect_output(folder, above, !zimras_own); });
    if (std::optional<std::string> refusal = replacement_refusal(state, zimras_own)) {
        refuse(*refusal);
    }
    return place;
}

py::object native_text(const std::string &native) { return zrt::global("os").attr("fsdecode")(py::bytes(native)); }

// "<what> <output>: <the system's text>", raised as the io_exceptions class
// `cls`, in the context of the OSError behind it.
[[noreturn]] void raise_folder_error(const char *cls, const char *what, py::handle shown, int error) {
    py::object cause = py::reinterpret_borrow<py::object>(PyExc_OSError)(error, std::strerror(error), shown);
    zrt::raise_with_context(zrt::global("io_exceptions").attr(cls), cause,
                            py::str("{} {}: {}").attr("format")(what, shown, std::strerror(error)));
}

// The output's parent folders, its lock file and its staging folder are
// made beside it: when the file system refuses, the user learns which
// folder refuses and why, not which hidden file could not be made.
[[noreturn]] void raise_creation_error(py::handle shown, const std::string &parent, int error) {
    std::string refusing = parent;
    struct stat found {};
    while (::lstat(refusing.c_str(), &found) != 0 && refusing != "/") {
        std::string::size_type slash = refusing.find_last_of('/');
        refusing = slash == 0 || slash == std::string::npos ? std::string("/") : refusing.substr(0, slash);
    }
    py::object folder = native_text(refusing);
    py::str why;
    switch (error) {
    case EROFS:
        why = py::str("the folder {} is on a read-only file system").attr("format")(folder);
        break;
    case EACCES:
    case EPERM:
        why = py::str("the folder {} is not writable").attr("format")(folder);
        break;
    case ENOENT:
    case ENOTSUP:
    case EINVAL:
        // A parent that is there and still "does not exist" for a new
        // entry: a file system of the kernel's own, such as /proc or /sys.
        why = py::str("the folder {} does not allow creating anything in it").attr("format")(folder);
        break;
    default:
        why = py::str(std::strerror(error));
    }
    py::object cause = py::reinterpret_borrow<py::object>(PyExc_OSError)(error, std::strerror(error), shown);
    zrt::raise_with_context(zrt::global("io_exceptions").attr("FolderCreationError"), cause,
                            py::str("couldn't create the output folder {}: {}").attr("format")(shown, why));
}

} // namespace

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
    int manifest_error = ::stat(join(folder, "manifest.json").c_str(), &manifest) == 0 ? 0 : errno;
    // The YOLO layouts read the classes from the manifest, and the splits by
    // their names: a folder that can only be searched does for them.
    if (yolo && manifest_error == 0 && S_ISREG(manifest.st_mode)) {
        return;
    }
    bool empty = true;
    int listing_error = zrt::for_each_name(folder, [&](const char *, unsigned char) {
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

void check_output_folder(py::object input, py::object output) { check_output(input, output, false); }

std::unique_ptr<OutputFolder> OutputFolder::claim(py::handle input, py::handle output, bool zimras_own) {
    OutputPlace place = check_output(input, output, zimras_own);
    std::unique_ptr<OutputFolder> claimed(new OutputFolder());
    claimed->shown_ = to_native_path(py::str(output));
    claimed->folder_ = to_native_path(place.folder);
    claimed->parent_ = to_native_path(place.parent);
    claimed->name_ = to_native_path(place.name);
    py::str shown(output);

    std::error_code made;
    zrt::without_gil([&] { std::filesystem::create_directories(claimed->parent_, made); });
    if (made) {
        raise_creation_error(shown, claimed->parent_, made.value());
    }

    claimed->output_lock_ = std::make_unique<Lock>();
    std::string lock_file = join(claimed->parent_, "." + claimed->name_ + ".translation-lock");
    if (int error = claimed->output_lock_->take_file(lock_file)) {
        if (error == EWOULDBLOCK) {
            zrt::raise_new(PyExc_BlockingIOError,
                           py::str("the output folder {} is being written by another translation: wait for it "
                                   "to end or choose another folder")
                               .attr("format")(shown));
        }
        raise_creation_error(shown, claimed->parent_, error);
    }
    zrt::without_gil([&] { claimed->put_back_replaced(); });

    for (;;) {
        std::string staging = sibling(claimed->parent_, claimed->name_, staging_purpose);
        if (::mkdir(staging.c_str(), 0777) == 0) {
            claimed->staging_ = staging;
            break;
        }
        if (errno != EEXIST) {
            raise_creation_error(shown, claimed->parent_, errno);
        }
    }
    claimed->staging_lock_ = std::make_unique<Lock>();
    if (int error = claimed->staging_lock_->take_folder(claimed->staging_)) {
        ::rmdir(claimed->staging_.c_str());
        raise_folder_error("FolderCreationError", "couldn't lock the output folder", shown, error);
    }
    claimed->faults_ = OutputFaults::from_environment();
    // The helpers that remove large folders run this interpreter and import
    // this package from where it is.
    py::object os = zrt::global("os");
    claimed->python_ = to_native_path(zrt::global("sys").attr("executable"));
    claimed->package_root_ = to_native_path(
        os.attr("path").attr("dirname")(os.attr("path").attr("dirname")(zrt::global("zimra_package").attr("__file__"))));
    // Taken while the GIL keeps Python from changing it.
    for (char **variable = environ; *variable != nullptr; ++variable) {
        claimed->environment_.emplace_back(*variable);
    }
    return claimed;
}

OutputFolder::OutputFolder() = default;

OutputFolder::~OutputFolder() {
    staging_lock_.reset();
    output_lock_.reset();
}

py::object OutputFolder::staging_text() const { return native_text(staging_); }

std::optional<FolderFailure> OutputFolder::commit() {
    using Step = FolderFailure::Step;
    if (committed_) {
        return std::nullopt;
    }
    std::string mark = join(staging_, translation_mark);
    if (int error = write_mark(mark)) {
        return FolderFailure{Step::mark, error, mark};
    }
    // Until the swap the previous output stays whole, whatever stops the
    // translation. The swap is one step where the file system can exchange
    // two folders: at every instant there is an output, the previous or the
    // new one. Elsewhere it takes two renames, and a run killed between them
    // leaves no output and the previous one whole as ".OUTPUT.replaced-<hex>",
    // which the next run into this output puts back before anything else.
    std::string previous;
    struct stat found {};
    if (::lstat(folder_.c_str(), &found) == 0) {
        int error = faults_.no_exchange ? EINVAL
                    : ::renameat2(AT_FDCWD, staging_.c_str(), AT_FDCWD, folder_.c_str(), RENAME_EXCHANGE) == 0
                        ? 0
                        : errno;
        if (error == 0) {
            previous = staging_;
            if (faults_.killed_at_swap) {
                ::raise(SIGKILL);
            }
        } else if (error != EINVAL && error != ENOSYS && error != ENOTSUP && error != EOPNOTSUPP) {
            return FolderFailure{Step::swap, error, folder_};
        } else {
            std::string replaced = unused_sibling(parent_, name_, replaced_purpose);
            if (::rename(folder_.c_str(), replaced.c_str()) != 0) {
                return FolderFailure{Step::swap, errno, folder_};
            }
            if (faults_.killed_at_swap) {
                ::raise(SIGKILL);
            }
            if (::rename(staging_.c_str(), folder_.c_str()) != 0) {
                error = errno;
                ::rename(replaced.c_str(), folder_.c_str());
                return FolderFailure{Step::swap, error, folder_};
            }
            previous = replaced;
        }
    } else if (errno != ENOENT) {
        return FolderFailure{Step::swap, errno, folder_};
    } else if (::rename(staging_.c_str(), folder_.c_str()) != 0) {
        return FolderFailure{Step::swap, errno, folder_};
    }
    committed_ = true;
    if (!previous.empty()) {
        // "replaced" names a whole previous output alone: once its removal
        // begins, it is discarded.
        std::string discarded = unused_sibling(parent_, name_, discarded_purpose);
        if (::rename(previous.c_str(), discarded.c_str()) == 0) {
            previous = discarded;
        }
        remove_soon(previous, nullptr, nullptr, Leftover::Kind::previous);
    }
    remove_leftovers();
    return std::nullopt;
}

void OutputFolder::discard() {
    if (!committed_) {
        // Renamed aside when it can't go at once: the staging folder is gone
        // with the run, whatever is left of it waits under another name.
        remove_soon(staging_, std::move(staging_lock_), discarded_purpose, Leftover::Kind::written);
    }
    remove_leftovers();
}

void OutputFolder::remove_soon(const std::string &folder, std::unique_ptr<Lock> held, const char *aside_purpose,
                               Leftover::Kind kind) {
    std::size_t taken = 0;
    bool small = !zrt::tree_holds_more_than(folder, small_tree);
    auto until = std::chrono::steady_clock::now() + removing_at_once;
    int error = remove_entries(folder, faults_, [&] {
        ++taken;
        return small || (taken <= removed_at_once && std::chrono::steady_clock::now() < until);
    });
    if (error == 0) {
        return;
    }
    std::string rest = folder;
    if (aside_purpose != nullptr) {
        std::string aside = unused_sibling(parent_, name_, aside_purpose);
        if (::rename(folder.c_str(), aside.c_str()) == 0) {
            rest = aside;
        }
    }
    if (error != EINPROGRESS) {
        leftovers_.push_back({kind, rest, error});
        return;
    }
    if (!held) {
        held = std::make_unique<Lock>();
        if (held->take_folder(rest) != 0) {
            return; // another remover holds it
        }
    }
    if (hand_to_helper(rest, held->descriptor(), python_, package_root_, environment_) == 0) {
        leftovers_.push_back({kind, rest, 0});
        return;
    }
    // No helper to be had: removed here after all.
    if (int failed = remove_entries(rest, faults_, [] { return true; })) {
        leftovers_.push_back({kind, rest, failed});
    }
}

void OutputFolder::put_back_replaced() const {
    struct stat found {};
    if (::lstat(folder_.c_str(), &found) == 0 || errno != ENOENT) {
        return;
    }
    // The one that was the output last, should several wait (a zimra of
    // before used the name for removals too): its name changed last.
    std::string prefix = sibling_prefix(name_, replaced_purpose);
    std::string newest;
    struct timespec changed {};
    zrt::for_each_name(parent_, [&](const char *entry, unsigned char) {
        if (!is_sibling_name(entry, prefix)) {
            return;
        }
        std::string candidate = join(parent_, entry);
        struct stat status {};
        if (::lstat(candidate.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
            return;
        }
        if (newest.empty() || status.st_ctim.tv_sec > changed.tv_sec ||
            (status.st_ctim.tv_sec == changed.tv_sec && status.st_ctim.tv_nsec > changed.tv_nsec)) {
            newest = candidate;
            changed = status.st_ctim;
        }
    });
    Lock lock;
    // Locked: a removal of an older zimra's is going on.
    if (!newest.empty() && lock.take_folder(newest) == 0) {
        ::rename(newest.c_str(), folder_.c_str());
    }
}

// Removes what earlier runs into this output left when they were killed:
// their staging folders, what they were removing, and a previous output
// replaced meanwhile (once it is not the only one left: see
// put_back_replaced). This run holds the output's lock, so no other run of
// this output is alive; a folder that is still locked all the same (a
// removal going on in the background, an older zimra's run) is left alone.
void OutputFolder::remove_leftovers() {
    put_back_replaced();
    std::string staging_prefix = sibling_prefix(name_, staging_purpose);
    std::string discarded_prefix = sibling_prefix(name_, discarded_purpose);
    std::string replaced_prefix = sibling_prefix(name_, replaced_purpose);
    std::string own = staging_.substr(staging_.rfind('/') + 1);
    std::vector<std::pair<std::string, bool>> left; // path, named as discarded
    // A parent that cannot be listed has nothing this run could remove.
    zrt::for_each_name(parent_, [&](const char *entry, unsigned char) {
        std::string name = entry;
        bool discarded = is_sibling_name(name, discarded_prefix);
        if ((name != own && is_sibling_name(name, staging_prefix)) || discarded ||
            is_sibling_name(name, replaced_prefix)) {
            left.emplace_back(join(parent_, name), discarded);
        }
    });
    for (const auto &[folder, discarded] : left) {
        // This run's own, tried a moment ago.
        if (std::any_of(leftovers_.begin(), leftovers_.end(),
                        [&, &folder = folder](const Leftover &own) { return own.path == folder; })) {
            continue;
        }
        auto lock = std::make_unique<Lock>();
        // Held while removing: a run of an older zimra, which takes no output
        // lock, cannot pick this name meanwhile.
        if (lock->take_folder(folder) == 0) {
            remove_soon(folder, std::move(lock), discarded ? nullptr : discarded_purpose, Leftover::Kind::earlier);
        }
    }
}

void OutputFolder::report() {
    py::object log = zrt::global("log");
    py::object shown = native_text(shown_);
    for (const Leftover &left : leftovers_) {
        py::object what = left.kind == Leftover::Kind::previous
                              ? py::str("the previous content of the output folder {}").attr("format")(shown)
                          : left.kind == Leftover::Kind::written
                              ? py::str("what this translation had written")
                              : py::str("what an earlier translation into {} left").attr("format")(shown);
        py::object where = native_text(left.path);
        if (left.error == 0) {
            log.attr("info")(py::str("{} is being removed in the background: {}").attr("format")(what, where));
        } else {
            log.attr("info")(py::str("couldn't remove {} ({}): {}; each later translation into {} tries again")
                                 .attr("format")(where, what, std::strerror(left.error), shown));
        }
    }
    leftovers_.clear();
}

void OutputFolder::raise(const FolderFailure &failure) const {
    py::object shown = native_text(shown_);
    switch (failure.step) {
    case FolderFailure::Step::mark:
        raise_folder_error("FolderCreationError", "couldn't write the output folder", shown, failure.error);
    case FolderFailure::Step::swap:
        break;
    }
    raise_folder_error("FolderRemovalError", "couldn't replace the output folder", shown, failure.error);
}

void OutputFolder::name_the_output(py::handle error) const {
    py::object staged = staging_text();
    py::object target = native_text(shown_);
    py::object trimmed = target.attr("rstrip")("/");
    if (py::len(trimmed) != 0) {
        target = trimmed;
    }
    auto shown = [&](py::handle value) -> py::object {
        if (py::isinstance<py::str>(value)) {
            return value.attr("replace")(staged, target);
        }
        return py::reinterpret_borrow<py::object>(value);
    };
    py::object exc = py::reinterpret_borrow<py::object>(error);
    for (int depth = 0; depth < 8 && !exc.is_none(); ++depth) {
        py::list args;
        for (py::handle arg : exc.attr("args")) {
            args.append(shown(arg));
        }
        try {
            exc.attr("args") = py::tuple(args);
            // Only a name that is there is rewritten: an OSError given None
            // for a name it had none of would print it (" -> None").
            if (PyErr_GivenExceptionMatches(exc.ptr(), PyExc_OSError) != 0) {
                for (const char *field : {"filename", "filename2"}) {
                    py::object value = exc.attr(field);
                    if (py::isinstance<py::str>(value)) {
                        exc.attr(field) = shown(value);
                    }
                }
            }
        } catch (py::error_already_set &) {
            // An exception class that keeps its arguments read-only keeps them.
        }
        exc = exc.attr("__context__");
    }
}

OutputFaults OutputFaults::from_environment() {
    OutputFaults faults;
    const char *set = std::getenv("ZIMRA_TEST_OUTPUT_FAULTS");
    std::string text = set != nullptr ? set : "";
    std::string::size_type at = 0;
    while (at < text.size()) {
        std::string::size_type end = text.find(',', at);
        std::string item = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        if (item == "no-exchange") {
            faults.no_exchange = true;
        } else if (item == "killed-at-swap") {
            faults.killed_at_swap = true;
        } else if (item.rfind("pace=", 0) == 0) {
            faults.pace_ms = std::atoi(item.c_str() + 5);
        } else if (item.rfind("unremovable=", 0) == 0) {
            faults.unremovable = item.substr(12);
        }
    }
    return faults;
}

void remove_leftover(py::handle folder) {
    std::string native = to_native_path(folder);
    OutputFaults faults = OutputFaults::from_environment();
    zrt::without_gil([&] { remove_entries(native, faults, [] { return true; }); });
}

void register_folders(py::module_ &m) {
    m.def("check_output_folder", &check_output_folder, py::arg("input_folder"), py::arg("output_folder"),
          "Raises ValueError when a translation of `input_folder` must not write `output_folder`.");
    m.def("_remove_leftover", &remove_leftover, py::arg("folder"),
          "Removes a folder a translation left beside its output: the removal a helper process runs.");
}

} // namespace zimra_dataset_setup
