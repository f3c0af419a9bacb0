#include "file_copies.hpp"

#include "names.hpp"

#include <zimra_runtime/posix.hpp>

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zimra_dataset_setup {

namespace {

// Copies the bytes of `in` into `out`: a reflink where the file system
// shares blocks, else the kernel's in-kernel copy, else plain reads and writes.
int copy_bytes(int in, int out, off_t size) {
    if (::ioctl(out, FICLONE, in) == 0) {
        return 0;
    }
    off_t left = size;
    bool kernel_copy = true;
    while (kernel_copy) {
        ssize_t copied = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (copied < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL ||
                errno == EPERM) {
                kernel_copy = false;
                break;
            }
            return errno;
        }
        if (copied == 0) {
            return 0;
        }
        left -= copied;
    }
    (void)left;
    if (::lseek(in, 0, SEEK_SET) < 0 || ::lseek(out, 0, SEEK_SET) < 0 || ::ftruncate(out, 0) < 0) {
        return errno;
    }
    char buffer[1 << 16];
    for (;;) {
        std::size_t got = 0;
        if (int error = zrt::read_up_to(in, buffer, sizeof(buffer), got)) {
            return error;
        }
        if (got == 0) {
            return 0;
        }
        if (int error = zrt::write_all(out, buffer, got)) {
            return error;
        }
    }
}

std::optional<CopyFailure> failure(const std::string &path, int error = errno) {
    return CopyFailure{error, path};
}

} // namespace

int read_whole_file(const std::string &path, std::string &content) {
    zrt::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        return errno;
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        return errno;
    }
    content.clear();
    if (status.st_size > 0) {
        content.reserve(static_cast<std::size_t>(status.st_size));
    }
    char buffer[1 << 16];
    for (;;) {
        std::size_t got = 0;
        if (int error = zrt::read_up_to(file.get(), buffer, sizeof(buffer), got)) {
            return error;
        }
        content.append(buffer, got);
        if (got < sizeof(buffer)) {
            return 0;
        }
    }
}

int write_whole_file(const std::string &path, const std::string &content) {
    zrt::Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file.valid()) {
        return errno;
    }
    if (int error = zrt::write_all(file.get(), content.data(), content.size())) {
        return error;
    }
    return file.close();
}

bool is_regular_file(const std::string &path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

std::optional<CopyFailure> TreeCopy::plan(const std::string &source, const std::string &destination,
                                          const std::unordered_set<std::string> &left_out,
                                          const zrt::Confinement &confinement,
                                          std::vector<std::string> &notices) {
    files_.clear();
    folders_.clear();
    return plan_folder(source, destination, &left_out, confinement, notices);
}

std::optional<CopyFailure> TreeCopy::plan_folder(const std::string &source,
                                                 const std::string &destination,
                                                 const std::unordered_set<std::string> *left_out,
                                                 const zrt::Confinement &confinement,
                                                 std::vector<std::string> &notices) {
    DIR *folder = ::opendir(source.c_str());
    if (folder == nullptr) {
        return failure(source);
    }
    std::vector<std::string> names;
    errno = 0;
    while (dirent *entry = ::readdir(folder)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            names.emplace_back(entry->d_name);
        }
        errno = 0;
    }
    int listing_error = errno;
    ::closedir(folder);
    if (listing_error != 0) {
        return failure(source, listing_error);
    }
    if (::mkdir(destination.c_str(), 0777) != 0) {
        return failure(destination);
    }
    folders_.emplace_back(source, destination);
    for (const std::string &name : names) {
        if (left_out != nullptr && left_out->count(name) != 0) {
            continue;
        }
        std::string from = join_native(source, name);
        std::string to = join_native(destination, name);
        if (confinement.leads_outside(from)) {
            notices.push_back(from + " leads outside the input folder: skipped");
            continue;
        }
        struct stat status {};
        if (::stat(from.c_str(), &status) != 0) {
            return failure(from);
        }
        if (S_ISDIR(status.st_mode)) {
            if (auto failed = plan_folder(from, to, nullptr, confinement, notices)) {
                return failed;
            }
        } else if (S_ISREG(status.st_mode)) {
            files_.emplace_back(std::move(from), std::move(to));
        } else {
            // Pipes, sockets and devices are not copied as files.
            return failure(from, EINVAL);
        }
    }
    return std::nullopt;
}

std::optional<CopyFailure> TreeCopy::copy_file(std::size_t index) const {
    const auto &[from, to] = files_[index];
    zrt::Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) {
        return failure(from);
    }
    struct stat status {};
    if (::fstat(in.get(), &status) != 0) {
        return failure(from);
    }
    zrt::Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!out.valid()) {
        return failure(to);
    }
    if (int error = copy_bytes(in.get(), out.get(), status.st_size)) {
        return failure(to, error);
    }
    struct timespec times[2] = {status.st_atim, status.st_mtim};
    if (::futimens(out.get(), times) != 0 || ::fchmod(out.get(), status.st_mode & 07777) != 0) {
        return failure(to);
    }
    if (int error = out.close()) {
        return failure(to, error);
    }
    return std::nullopt;
}

std::optional<CopyFailure> TreeCopy::finish() const {
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) {
        struct stat status {};
        if (::stat(it->first.c_str(), &status) != 0) {
            return failure(it->first);
        }
        struct timespec times[2] = {status.st_atim, status.st_mtim};
        if (::utimensat(AT_FDCWD, it->second.c_str(), times, 0) != 0 ||
            ::chmod(it->second.c_str(), status.st_mode & 07777) != 0) {
            return failure(it->second);
        }
    }
    return std::nullopt;
}

} // namespace zimra_dataset_setup
