#include "copy.hpp"

#include "names.hpp"
#include "walk.hpp"
#include "whole.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace zfs {

namespace {

// A copy is cut into steps of this size, so that a stopped translation does
// not first copy a whole large file.
constexpr std::size_t copy_step = 64 << 20;

// The plain reads and writes, from the start of both files.
int copy_by_reading(int in, int out, const Stopped &stopped) {
    char buffer[1 << 16];
    off_t in_offset = 0;
    off_t out_offset = 0;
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
        if (got == 0) {
            return 0;
        }
        in_offset += got;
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

std::optional<Failure> failure(const std::string &path, int error = errno) { return Failure{error, path}; }

mode_t read_umask() {
    // umask() alone would have to change it to read it, under other threads.
    std::string status;
    if (read_whole_file("/proc/self/status", status) == 0) {
        std::size_t at = status.find("\nUmask:");
        if (at != std::string::npos) {
            return static_cast<mode_t>(std::strtoul(status.c_str() + at + 7, nullptr, 8));
        }
    }
    return static_cast<mode_t>(-1); // unknown: every copy sets its mode
}

} // namespace

int copy_content(int in, int out, off_t size, Reflinks &reflinks, const Stopped &stopped) {
    if (reflinks.worth_trying()) {
        if (::ioctl(out, FICLONE, in) == 0) {
            return 0;
        }
        if (errno == EOPNOTSUPP || errno == ENOTTY || errno == EINVAL || errno == EXDEV) {
            reflinks.none();
        }
    }
    off_t in_offset = 0;
    off_t out_offset = 0;
    while (in_offset < size) {
        if (stopped && stopped()) {
            return ECANCELED;
        }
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
    if (in_offset >= size && size > 0) {
        return 0;
    }
    // Nothing copied in the kernel, or a size of 0 that may not be the
    // file's (a /proc file, a device): read it to its end.
    if (::ftruncate(out, 0) < 0) {
        return errno;
    }
    return copy_by_reading(in, out, stopped);
}

CopyTarget::CopyTarget(int folder) : folder_(folder), umask_(read_umask()) {}

std::optional<Failure> copy_file_into(int in, const struct stat &status, std::string_view content,
                                      const std::string &from, CopyTarget &target, const char *name,
                                      const std::string &to, const Stopped &stopped) {
    mode_t mode = status.st_mode & 07777;
    Fd out(::openat(target.folder(), name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!out.valid()) {
        return failure(to);
    }
    bool whole = status.st_size >= 0 && content.size() == static_cast<std::size_t>(status.st_size);
    int error = whole ? write_all(out.get(), content.data(), content.size())
                      : copy_content(in, out.get(), status.st_size, target.reflinks(), stopped);
    if (error != 0) {
        return failure(error == EBADF || error == EIO ? from : to, error);
    }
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

std::optional<Failure> copy_folder_status(const std::string &source, const std::string &destination) {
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

namespace {

std::optional<Failure> copy_subtree(const std::string &from, const std::string &to, const TreeCopy &how);

// The names in `source`, and the new folder `destination` made for them.
std::optional<Failure> start_copy(const std::string &source, const std::string &destination,
                                  std::vector<std::string> &names) {
    if (int listing_error = folder_names(source, names); listing_error != 0) {
        return failure(source, listing_error);
    }
    if (::mkdir(destination.c_str(), 0777) != 0) {
        return failure(destination);
    }
    return std::nullopt;
}

// The entry `name` of `source` copied into the target, folders whole:
// nothing when the copy goes on, else the failure that ends it.
std::optional<Failure> copy_entry(const std::string &name, const std::string &source,
                                  const std::string &destination, CopyTarget &target, const TreeCopy &how) {
    std::string from = join_native(source, name);
    std::string to = join_native(destination, name);
    auto leave_out = [&](LeftOut why, int error, const std::string &at) -> std::optional<Failure> {
        if (how.left_out(why, from, to, error)) {
            return std::nullopt;
        }
        return Failure{error, at};
    };
    if (too_long(from) || too_long(to)) {
        return leave_out(LeftOut::too_long, ENAMETOOLONG, too_long(from) ? from : to);
    }
    if (how.confinement != nullptr && how.confinement->leads_outside(from)) {
        return leave_out(LeftOut::leads_outside, 0, from);
    }
    struct stat status {};
    if (::stat(from.c_str(), &status) != 0) {
        return leave_out(LeftOut::failed, errno, from);
    }
    EntryKind kind = kind_of(status);
    if (kind == EntryKind::folder) {
        return copy_subtree(from, to, how);
    }
    if (kind == EntryKind::other) {
        return leave_out(LeftOut::neither_file_nor_folder, 0, from);
    }
    // Opened without waiting: what was a file when looked at may be a pipe
    // by now.
    Fd in(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!in.valid() || ::fstat(in.get(), &status) != 0) {
        return leave_out(LeftOut::failed, errno, from);
    }
    if (kind_of(status) != EntryKind::file) {
        return leave_out(LeftOut::neither_file_nor_folder, 0, from);
    }
    if (auto failed = copy_file_into(in.get(), status, {}, from, target, name.c_str(), to, how.stopped)) {
        if (failed->error == ECANCELED) {
            return failed;
        }
        return leave_out(LeftOut::failed, failed->error, failed->path);
    }
    return std::nullopt;
}

// The entries listed as `names` into the new folder `destination`, then the
// folder's own mode and times.
std::optional<Failure> copy_entries(const std::string &source, const std::string &destination,
                                    const std::vector<std::string> &names, const TreeCopy &how) {
    Fd folder(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) {
        int error = errno;
        return how.left_out(LeftOut::failed, source, destination, error) ? std::nullopt
                                                                          : failure(destination, error);
    }
    CopyTarget target(folder.get());
    for (const std::string &name : names) {
        if (how.stopped && how.stopped()) {
            return failure(join_native(source, name), ECANCELED);
        }
        if (auto failed = copy_entry(name, source, destination, target, how)) {
            return failed;
        }
    }
    if (auto failed = copy_folder_status(source, destination)) {
        if (!how.left_out(LeftOut::failed, source, destination, failed->error)) {
            return failed;
        }
    }
    return std::nullopt;
}

// A folder met in the tree: one that cannot be listed or made is an entry
// left out like any other.
std::optional<Failure> copy_subtree(const std::string &from, const std::string &to, const TreeCopy &how) {
    std::vector<std::string> names;
    if (auto failed = start_copy(from, to, names)) {
        return how.left_out(LeftOut::failed, from, to, failed->error) ? std::nullopt : failed;
    }
    return copy_entries(from, to, names, how);
}

} // namespace

std::optional<Failure> copy_tree(const std::string &source, const std::string &destination, const TreeCopy &how) {
    if (too_long(source) || too_long(destination)) {
        if (how.left_out(LeftOut::too_long, source, destination, ENAMETOOLONG)) {
            return std::nullopt;
        }
        return failure(too_long(source) ? source : destination, ENAMETOOLONG);
    }
    std::vector<std::string> names;
    if (auto failed = start_copy(source, destination, names)) {
        return failed;
    }
    return copy_entries(source, destination, names, how);
}

} // namespace zfs
