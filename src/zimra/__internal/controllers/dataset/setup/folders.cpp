// The translation's input and output folders: the checks that refuse a run
// before anything is touched, the output's lock, the staging folder and the
// swap that puts a finished output in place.
#include "folders.hpp"

#include "setup.hpp"

#include <zimra_runtime/paths.hpp>
#include <zimra_runtime/posix.hpp>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <dirent.h>
#include <pthread.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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

// Each run's staging folder is ".OUTPUT.translating-<hex>" beside the output;
// a replaced output waits for its removal as ".OUTPUT.replaced-<hex>".
constexpr const char *staging_purpose = "translating";
constexpr const char *replaced_purpose = "replaced";
// A staging folder too large to remove within a cancellation's moment waits
// for its removal as ".OUTPUT.discarded-<hex>".
constexpr const char *discarded_purpose = "discarded";

// What goes at once when a folder is removed: a cancelled translation ends
// promptly. A file costs far more to remove while its pages wait for the
// disk, or once they are on it (its blocks are freed, and on some file
// systems trimmed, there and then), so time bounds it as well as a count. A
// small tree (`small_tree` entries at most) always goes whole, however busy
// the machine, so that what a run leaves does not depend on the moment. The
// rest of a larger tree goes on a thread of its own, which holds the tree's
// lock meanwhile, and the process waits for it before it exits.
constexpr std::size_t small_tree = 256;
constexpr std::size_t removed_at_once = 2048;
constexpr auto removing_at_once = std::chrono::milliseconds(20);

struct Removals {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t running = 0;
};

// Never destroyed: a removal may still end while the process exits.
Removals *all_removals = new Removals;

Removals &removals() { return *all_removals; }

// A forked child has none of its parent's removal threads: it starts with
// nothing to wait for (and a lock no parent thread holds).
void forget_removals_in_child() { all_removals = new Removals; }

// Registered with the interpreter's own exit: what the user stopped leaves
// nothing behind once the process has ended. A second Ctrl-C, with the
// interpreter's handler gone, ends the wait.
void wait_for_removals() {
    Removals &all = removals();
    std::unique_lock lock(all.mutex);
    all.idle.wait(lock, [&] { return all.running == 0; });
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
        refuse(std::string("is emptied before translating, so it can't be ") + reason);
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
        raise_folder_error("FolderCreationError", "couldn't create the output folder", shown, made.value());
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
        raise_folder_error("FolderCreationError", "couldn't lock the output folder", shown, error);
    }

    for (;;) {
        std::string staging = sibling(claimed->parent_, claimed->name_, staging_purpose);
        if (::mkdir(staging.c_str(), 0777) == 0) {
            claimed->staging_ = staging;
            break;
        }
        if (errno != EEXIST) {
            raise_folder_error("FolderCreationError", "couldn't create the output folder", shown, errno);
        }
    }
    claimed->staging_lock_ = std::make_unique<Lock>();
    if (int error = claimed->staging_lock_->take_folder(claimed->staging_)) {
        ::rmdir(claimed->staging_.c_str());
        raise_folder_error("FolderCreationError", "couldn't lock the output folder", shown, error);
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
    // Until the output is renamed aside the previous one stays whole,
    // whatever stops the translation.
    std::string previous;
    struct stat found {};
    if (::lstat(folder_.c_str(), &found) == 0) {
        previous = unused_sibling(parent_, name_, replaced_purpose);
        if (::rename(folder_.c_str(), previous.c_str()) != 0) {
            return FolderFailure{Step::swap, errno, folder_};
        }
    } else if (errno != ENOENT) {
        return FolderFailure{Step::swap, errno, folder_};
    }
    if (::rename(staging_.c_str(), folder_.c_str()) != 0) {
        int error = errno;
        if (!previous.empty()) {
            ::rename(previous.c_str(), folder_.c_str());
        }
        return FolderFailure{Step::swap, error, folder_};
    }
    committed_ = true;
    std::optional<FolderFailure> failure;
    if (!previous.empty()) {
        if (int error = remove_soon(previous, nullptr, nullptr)) {
            failure = FolderFailure{Step::remove_previous, error, previous};
        }
    }
    remove_leftovers();
    return failure;
}

std::optional<FolderFailure> OutputFolder::discard() {
    std::optional<FolderFailure> failure;
    if (!committed_) {
        // Renamed aside when it can't go at once: the staging folder is gone
        // with the run, whatever is left of it waits under another name.
        if (int error = remove_soon(staging_, std::move(staging_lock_), discarded_purpose)) {
            failure = FolderFailure{FolderFailure::Step::remove_staging, error, staging_};
        }
    }
    remove_leftovers();
    return failure;
}

int OutputFolder::remove_soon(const std::string &folder, std::unique_ptr<Lock> held,
                              const char *aside_purpose) const {
    std::size_t taken = 0;
    bool small = !zrt::tree_holds_more_than(folder, small_tree);
    auto until = std::chrono::steady_clock::now() + removing_at_once;
    int error = zrt::remove_tree(folder, [&] {
        ++taken;
        return small || (taken <= removed_at_once && std::chrono::steady_clock::now() < until);
    });
    if (error != EINPROGRESS) {
        return error;
    }
    std::string rest = folder;
    if (aside_purpose != nullptr) {
        std::string aside = unused_sibling(parent_, name_, aside_purpose);
        if (::rename(folder.c_str(), aside.c_str()) == 0) {
            rest = aside;
        }
    }
    if (!held) {
        held = std::make_unique<Lock>();
        if (held->take_folder(rest) != 0) {
            return 0; // another remover holds it
        }
    }
    Removals &all = removals();
    {
        std::lock_guard lock(all.mutex);
        ++all.running;
    }
    auto remove = [rest, lock = std::shared_ptr<Lock>(std::move(held))] {
        zrt::remove_tree(rest);
        Removals &all = removals();
        std::lock_guard guard(all.mutex);
        --all.running;
        all.idle.notify_all();
    };
    try {
        std::thread(remove).detach();
    } catch (const std::system_error &) {
        remove(); // no thread to be had: removed here after all
    }
    return 0;
}

// Removes what earlier runs into this output left when they were killed:
// their staging folders and a previous output that waited for removal. This
// run holds the output's lock, so no other run of this output is alive; a
// folder that is still locked all the same (an older zimra's run, or a
// removal still going on) is left alone.
void OutputFolder::remove_leftovers() const {
    std::string staging_prefix = sibling_prefix(name_, staging_purpose);
    std::string discarded_prefix = sibling_prefix(name_, discarded_purpose);
    std::string replaced_prefix = sibling_prefix(name_, replaced_purpose);
    std::string own = staging_.substr(staging_.rfind('/') + 1);
    std::vector<std::string> left;
    // A parent that cannot be listed has nothing this run could remove.
    zrt::for_each_name(parent_, [&](const char *entry, unsigned char) {
        std::string name = entry;
        if ((name != own && is_sibling_name(name, staging_prefix)) || is_sibling_name(name, discarded_prefix) ||
            is_sibling_name(name, replaced_prefix)) {
            left.push_back(join(parent_, name));
        }
    });
    for (const std::string &folder : left) {
        auto lock = std::make_unique<Lock>();
        // Held while removing: a run of an older zimra, which takes no output
        // lock, cannot pick this name meanwhile.
        if (lock->take_folder(folder) == 0) {
            remove_soon(folder, std::move(lock), nullptr);
        }
    }
}

void OutputFolder::raise(const FolderFailure &failure) const {
    py::object shown = native_text(shown_);
    switch (failure.step) {
    case FolderFailure::Step::mark:
        raise_folder_error("FolderCreationError", "couldn't write the output folder", shown, failure.error);
    case FolderFailure::Step::swap:
        raise_folder_error("FolderRemovalError", "couldn't replace the output folder", shown, failure.error);
    case FolderFailure::Step::remove_previous:
        raise_folder_error("FolderRemovalError", "couldn't remove the previous content of the output folder", shown,
                           failure.error);
    case FolderFailure::Step::remove_staging:
        break;
    }
    raise_folder_error("FolderRemovalError", "couldn't remove the unfinished output folder", shown, failure.error);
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

void register_folders(py::module_ &m) {
    static bool registered = Py_AtExit(&wait_for_removals) == 0 &&
                             ::pthread_atfork(nullptr, nullptr, &forget_removals_in_child) == 0;
    (void)registered;
    m.def("check_output_folder", &check_output_folder, py::arg("input_folder"), py::arg("output_folder"),
          "Raises ValueError when a translation of `input_folder` must not write `output_folder`.");
}

} // namespace zimra_dataset_setup
