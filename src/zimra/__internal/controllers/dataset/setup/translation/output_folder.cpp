// The output folder of one translation: its lock, the staging folder the
// converter writes into, and the swap that puts a finished output in place.
#include "folder_steps.hpp"

#include "setup.hpp"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zimra_runtime/errors.hpp>
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/python.hpp>
#include <zimra_runtime/wait.hpp>

extern char **environ;

namespace zimra_dataset_setup {

namespace {

int lock_at_once(int fd) {
    int result;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : errno;
}

constexpr std::size_t token_length = 12;

int write_mark(const std::string &path) {
    static const char text[] =
        "This folder was written by a zimra dataset translation; the next translation into it replaces it "
        "whole.\n";
    zfs::Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file.valid()) {
        return errno;
    }
    int error = zfs::write_all(file.get(), text, sizeof text - 1);
    int closed = file.close();
    return error != 0 ? error : closed;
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
    py::object folder = zrt::fsdecode(refusing);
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

int OutputFolder::Lock::take_folder(const std::string &folder) {
    zfs::Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        return errno;
    }
    if (int error = lock_at_once(fd.get())) {
        return error;
    }
    fd_ = std::move(fd);
    return 0;
}

int OutputFolder::Lock::take_file(const std::string &file) {
    // Bounded: each retry means a holder ended meanwhile.
    for (int attempt = 0; attempt < 16; ++attempt) {
        zfs::Fd fd(::open(file.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd.valid()) {
            return errno;
        }
        if (int error = lock_at_once(fd.get())) {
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

void OutputFolder::Lock::release() {
    if (!fd_.valid()) {
        return;
    }
    if (!file_.empty()) {
        ::unlink(file_.c_str());
    }
    fd_.reset();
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
    return zfs::join_native(parent, sibling_prefix(name, purpose) + token);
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

std::unique_ptr<OutputFolder> OutputFolder::claim(py::handle input, py::handle output, bool zimras_own) {
    OutputPlace place = check_output(input, output, zimras_own);
    std::unique_ptr<OutputFolder> claimed(new OutputFolder());
    claimed->shown_ = to_native_path(py::str(output));
    claimed->folder_ = place.folder;
    claimed->parent_ = place.parent;
    claimed->name_ = place.name;
    py::str shown(output);
    claimed->faults_ = OutputFaults::from_environment();
    // The helpers that remove large folders run this interpreter and import
    // this package from where it is. Found before anything is made: from the
    // staging folder's creation on, nothing runs Python (where a Ctrl-C is
    // raised) until the caller holds the claim that removes it.
    py::object os = zrt::global("os");
    claimed->python_ = to_native_path(zrt::global("sys").attr("executable"));
    claimed->package_root_ = to_native_path(
        os.attr("path").attr("dirname")(os.attr("path").attr("dirname")(zrt::global("zimra_package").attr("__file__"))));
    // Taken while the GIL keeps Python from changing it.
    for (char **variable = environ; *variable != nullptr; ++variable) {
        claimed->environment_.emplace_back(*variable);
    }

    std::error_code made;
    zrt::without_gil([&] { std::filesystem::create_directories(claimed->parent_, made); });
    if (made) {
        raise_creation_error(shown, claimed->parent_, made.value());
    }

    claimed->output_lock_ = std::make_unique<Lock>();
    std::string lock_file = zfs::join_native(claimed->parent_, "." + claimed->name_ + ".translation-lock");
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
    return claimed;
}

OutputFolder::OutputFolder() = default;

OutputFolder::~OutputFolder() {
    staging_lock_.reset();
    output_lock_.reset();
}

py::object OutputFolder::staging_text() const { return zrt::fsdecode(staging_); }

std::optional<FolderFailure> OutputFolder::commit() {
    using Step = FolderFailure::Step;
    if (committed_) {
        return std::nullopt;
    }
    std::string mark = zfs::join_native(staging_, translation_mark);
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
        int error = faults_.no_exchange ? ENOTSUP : zfs::exchange(staging_, folder_);
        if (error == 0) {
            previous = staging_;
            if (faults_.killed_at_swap) {
                ::raise(SIGKILL);
            }
        } else if (error != ENOTSUP) {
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

void OutputFolder::raise(const FolderFailure &failure) const {
    py::object shown = zrt::fsdecode(shown_);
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
    py::object target = zrt::fsdecode(shown_);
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

} // namespace zimra_dataset_setup
