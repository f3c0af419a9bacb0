/*
 * Copies single files and whole folder trees with their modes and times, reads and writes files
 * whole, and words the notices for entries left out. copy_tree lists a folder, makes its copy and
 * sends regular files to copy_file_into, which fills the new file from bytes at hand or through
 * copy_bytes and then sets times and mode. Copies into one folder share a CopyTarget, which
 * remembers when reflinks are refused. Failures come back as an errno with a path, while a skipped
 * entry adds a line to the notices and the copy goes on.
 */
#include "file_copies.hpp"

#include "names.hpp"

#include <zimra_runtime/posix.hpp>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace zimra_dataset_setup {

namespace {

// A copy is cut into steps of this size, so that a stopped translation does
// not first copy a whole large file.
constexpr std::size_t copy_step = 64 << 20;

// Copies the `size` bytes of `in` into `out`: a reflink where the file
// system shares blocks, else the kernel's in-kernel copy, else plain reads
// and writes.
int copy_bytes(int in, int out, off_t size, CopyTarget &target, const Stopped &stopped) {
    if (target.try_reflink()) {
        if (::ioctl(out, FICLONE, in) == 0) {
            return 0;
        }
        // These errors mean that this file system or pair of files cannot share blocks, so later
        // copies into the folder need not ask. Other errors leave the flag on; either way the
        // bytes are copied below.
        if (errno == EOPNOTSUPP || errno == ENOTTY || errno == EINVAL || errno == EXDEV) {
            target.no_reflinks();
        }
    }
    off_t in_offset = 0;
    off_t out_offset = 0;
    while (in_offset < size) {
        // An empty function means that nothing can stop the copy, and calling it would throw. A
        // 200 MiB file needs at least four steps of 64 MiB, so it is asked at least four times.
        if (stopped && stopped()) {
            return ECANCELED;
        }
        // With explicit offsets the kernel leaves both file positions alone and moves these two
        // variables on instead.
        ssize_t copied = ::copy_file_range(in, &in_offset, out, &out_offset, copy_step, 0);
        if (copied < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL || errno == EPERM) {
                break;
            }
            return errno;
        }
        if (copied == 0) {
            return 0; // it shrank since
        }
    }
    // Size 0 ends here without a copy call; after a break in_offset is still short of size and the
    // plain copy takes over.
    if (in_offset >= size) {
        return 0;
    }
    // Some steps may have been written before the kernel refused, so the plain copy starts from an
    // empty file and both offsets at 0.
    if (::ftruncate(out, 0) < 0) {
        return errno;
    }
    char buffer[1 << 16];
    in_offset = 0;
    out_offset = 0;
    for (;;) {
        if (stopped && stopped()) {
            return ECANCELED;
        }
        ssize_t got = ::pread(in, buffer, sizeof buffer, in_offset);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        // The end of the source ends this loop, not `size`, so a file that grew since its fstat is
        // copied to its new end.
        if (got == 0) {
            return 0;
        }
        in_offset += got;
        // pwrite may take less than asked: if 40000 of 65536 bytes go out, the next turn writes
        // the remaining 25536 from buffer + 40000.
        for (ssize_t done = 0; done < got;) {
            ssize_t written = ::pwrite(out, buffer + done, static_cast<std::size_t>(got - done), out_offset);
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return errno;
            }
            done += written;
            out_offset += written;
        }
    }
}

// The default argument reads errno at the call, so nothing that may change errno can stand between
// the failing call and this one.
std::optional<CopyFailure> failure(const std::string &path, int error = errno) {
    return CopyFailure{error, path};
}

} // namespace

EntryKind kind_of(const struct stat &status) {
    if (S_ISREG(status.st_mode)) {
        return EntryKind::file;
    }
    if (S_ISDIR(status.st_mode)) {
        return EntryKind::folder;
    }
    return EntryKind::other;
}

std::string neither_file_nor_folder(const std::string &path) {
    return path + " is neither a file nor a folder: skipped";
}

std::string not_utf8(const std::string &path) {
    return escaped_utf8(path) + " has a name that is not UTF-8: skipped";
}

bool too_long(const std::string &path) { return path.size() >= PATH_MAX; }

// The copy is blamed only when the source fits and `to` does not; with `to` left empty the first
// wording is used.
std::string path_too_long(const std::string &path, const std::string &to) {
    if (too_long(path) || !too_long(to)) {
        return shortened(path) + " has a path longer than the system allows: skipped";
    }
    return shortened(path) + ": its copy's path would be longer than the system allows: skipped";
}

// Up to 203 bytes come back whole: 100 at each end plus the 3 bytes that the ellipsis takes in
// UTF-8, so cutting a shorter text would gain nothing.
std::string shortened(const std::string &path) {
    constexpr std::size_t kept = 100; // at each end
    if (path.size() <= 2 * kept + 3) {
        return path;
    }
    // Steps back over UTF-8 continuation bytes so that a cut does not split a character: if byte
    // 100 is the last of a three-byte character, the result is 98. The head then ends before that
    // character, and the tail starts with a whole one.
    auto character_start = [&](std::size_t at) {
        while (at > 0 && (static_cast<unsigned char>(path[at]) & 0xc0) == 0x80) {
            --at;
        }
        return at;
    };
    return path.substr(0, character_start(kept)) + "\u2026" + path.substr(character_start(path.size() - kept));
}

namespace {

mode_t read_umask() {
    // umask() alone would have to change it to read it, under other threads.
    std::string status;
    if (read_whole_file("/proc/self/status", status) == 0) {
        // The leading newline ties the match to the start of a line. The 7 skips it and the label,
        // and strtoul passes over the blanks and reads octal: "0022" gives 18.
        std::size_t at = status.find("\nUmask:");
        if (at != std::string::npos) {
            return static_cast<mode_t>(std::strtoul(status.c_str() + at + 7, nullptr, 8));
        }
    }
    return static_cast<mode_t>(-1); // unknown: every copy sets its mode
}

} // namespace

// The descriptor is borrowed and must stay open while files are copied into the folder. The umask
// is read once, so a later change by the process is not seen.
CopyTarget::CopyTarget(int folder) : folder_(folder), umask_(read_umask()) {}

std::optional<CopyFailure> copy_file_into(int in, const struct stat &status, std::string_view content,
                                          const std::string &from, CopyTarget &target, const char *name,
                                          const std::string &to, const Stopped &stopped) {
    // Permission bits with setuid, setgid and sticky, without the file type. Under umask 022 a
    // mode of 0644 survives the open and needs no fchmod below, while 0664 arrives as 0644 and
    // does.
    mode_t mode = status.st_mode & 07777;
    // O_EXCL refuses an existing file with EEXIST instead of overwriting it.
    zrt::Fd out(::openat(target.folder(), name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!out.valid()) {
        return failure(to);
    }
    // Bytes at hand count only when their length equals the size from fstat. An empty file with
    // empty content passes too, and needs no read.
    bool whole = status.st_size >= 0 && content.size() == static_cast<std::size_t>(status.st_size);
    int error = whole ? zrt::write_all(out.get(), content.data(), content.size())
                      : copy_bytes(in, out.get(), status.st_size, target, stopped);
    // One number covers both files: EBADF and EIO are laid to the source, the rest, ECANCELED
    // included, to the copy.
    if (error != 0) {
        return failure(error == EBADF || error == EIO ? from : to, error);
    }
    // Set after the last write, which would otherwise move the modification time again.
    struct timespec times[2] = {status.st_atim, status.st_mtim};
    if (::futimens(out.get(), times) != 0) {
        return failure(to);
    }
    // Made with the source's mode: only bits the umask took need setting.
    if (((mode & ~target.umask()) != mode || (mode & 07000) != 0) && ::fchmod(out.get(), mode) != 0) {
        return failure(to);
    }
    if (int error = out.close()) {
        return failure(to, error);
    }
    return std::nullopt;
}

std::optional<CopyFailure> copy_folder_status(const std::string &source, const std::string &destination) {
    struct stat status {};
    if (::stat(source.c_str(), &status) != 0) {
        return failure(source);
    }
    struct timespec times[2] = {status.st_atim, status.st_mtim};
    if (::utimensat(AT_FDCWD, destination.c_str(), times, 0) != 0 ||
        ::chmod(destination.c_str(), status.st_mode & 07777) != 0) {
        return failure(destination);
    }
    return std::nullopt;
}

std::optional<CopyFailure> copy_tree(const std::string &source, const std::string &destination,
                                     const zrt::Confinement &confinement, std::vector<std::string> &notices,
                                     const Stopped &stopped) {
    if (too_long(source) || too_long(destination)) {
        notices.push_back(path_too_long(source, destination));
        return std::nullopt;
    }
    std::vector<std::string> names;
    // Listed ahead of mkdir: an unreadable source leaves no empty folder behind, and a copy made
    // directly inside its source is not among the names.
    if (int listing_error = zrt::folder_names(source, names); listing_error != 0) {
        return failure(source, listing_error);
    }
    // The mode here serves only while the folder is filled. A source mode without the write bit
    // would keep the files out, so the real one is set at the end.
    if (::mkdir(destination.c_str(), 0777) != 0) {
        return failure(destination);
    }
    zrt::Fd folder(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) {
        return failure(destination);
    }
    CopyTarget target(folder.get());
    for (const std::string &name : names) {
        std::string from = join_native(source, name);
        std::string to = join_native(destination, name);
        // Tested first because the calls below would fail with ENAMETOOLONG and end the whole tree
        // copy over one entry.
        if (too_long(from) || too_long(to)) {
            notices.push_back(path_too_long(from, to));
            continue;
        }
        if (confinement.leads_outside(from)) {
            notices.push_back(from + " leads outside the input folder: skipped");
            continue;
        }
        struct stat status {};
        if (::stat(from.c_str(), &status) != 0) {
            return failure(from);
        }
        EntryKind kind = kind_of(status);
        if (kind == EntryKind::folder) {
            if (auto failed = copy_tree(from, to, confinement, notices, stopped)) {
                return failed;
            }
            continue;
        }
        if (kind == EntryKind::other) {
            notices.push_back(neither_file_nor_folder(from));
            continue;
        }
        // Opened without waiting: what was a file when looked at may be a
        // pipe by now.
        zrt::Fd in(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        // The fstat of the open file replaces the earlier status, so size, mode and times belong
        // to the file that is really read.
        if (!in.valid() || ::fstat(in.get(), &status) != 0) {
            return failure(from);
        }
        if (kind_of(status) != EntryKind::file) {
            notices.push_back(neither_file_nor_folder(from));
            continue;
        }
        if (auto failed = copy_file_into(in.get(), status, {}, from, target, name.c_str(), to, stopped)) {
            return failed;
        }
    }
    // Last, since making entries in the folder moves its modification time.
    return copy_folder_status(source, destination);
}

int read_open_file(int fd, std::string &content) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return errno;
    }
    return read_open_file(fd, status, content);
}

int read_open_file(int fd, const struct stat &status, std::string &content) {
    content.clear();
    // The spare byte lets a file of the expected size end in one pass: 100 bytes leave a buffer of
    // 101 unfilled and it is cut to 100. Files under /proc report size 0, so they start at one
    // byte and double.
    content.resize(static_cast<std::size_t>(status.st_size > 0 ? status.st_size : 0) + 1);
    std::size_t filled = 0;
    for (;;) {
        std::size_t got = 0;
        if (int error = zrt::read_up_to(fd, content.data() + filled, content.size() - filled, got)) {
            return error;
        }
        filled += got;
        if (filled < content.size()) {
            content.resize(filled);
            return 0;
        }
        content.resize(content.size() * 2); // it grew since fstat
    }
}

int open_error(const std::string &path) {
    zrt::Fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    // The result is taken before the destructor of `file` runs, so closing cannot change the errno
    // returned.
    return file.valid() ? 0 : errno;
}

int read_whole_file(const std::string &path, std::string &content) {
    zrt::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        return errno;
    }
    return read_open_file(file.get(), content);
}

int write_whole_file(const std::string &path, const std::string &content) {
    return write_file_at(AT_FDCWD, path.c_str(), content);
}

int write_file_at(int folder, const char *name, const std::string &content) {
    zrt::Fd file(::openat(folder, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file.valid()) {
        return errno;
    }
    if (int error = zrt::write_all(file.get(), content.data(), content.size())) {
        return error;
    }
    // close may be the first call to report a failed write, so its error counts as one.
    return file.close();
}

} // namespace zimra_dataset_setup
