#include "replace.hpp"

#include "descriptors.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zfs {

std::string temporary_name(const std::string &name) {
    constexpr std::size_t longest = 255;
    constexpr std::string_view suffix = ".saving";
    std::string temporary(1, '.');
    if (temporary.size() + name.size() + suffix.size() <= longest) {
        temporary.append(name).append(suffix);
        return temporary;
    }
    std::uint64_t digest = 14695981039346656037ull; // FNV-1a
    for (char c : name) {
        digest = (digest ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(digest));
    temporary.append(name, 0, 200).append(1, '~').append(hex).append(suffix);
    return temporary;
}

int ReplaceSteps::lock(int fd) {
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

int ReplaceSteps::sync(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

int ReplaceSteps::rename(int folder, const std::string &from, const std::string &to) {
    return ::renameat(folder, from.c_str(), folder, to.c_str()) == 0 ? 0 : errno;
}

namespace {

bool same_file(int fd, int folder, const std::string &name) {
    struct stat open_status {}, named_status {};
    return ::fstat(fd, &open_status) == 0 &&
           ::fstatat(folder, name.c_str(), &named_status, AT_SYMLINK_NOFOLLOW) == 0 &&
           open_status.st_dev == named_status.st_dev && open_status.st_ino == named_status.st_ino;
}

// A new, empty temporary file `name` in `folder`, owned by this save: it holds
// the lock on it for as long as it writes. Whatever stands at that name
// already is either a save of the same file running in another process (its
// lock makes this one wait until it is done) or a leftover of a save that died
// (nobody holds its lock), which is removed. Each save checks, once it holds
// the lock, that the name still leads to its file, so two saves never write
// into one temporary.
int claim_temporary(int folder, const std::string &name, ReplaceSteps &steps, Fd &claimed) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        Fd fd(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        bool fresh = fd.valid();
        if (!fresh) {
            if (errno != EEXIST) {
                return errno;
            }
            fd.reset(::openat(folder, name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
            if (!fd.valid()) {
                if (errno == ELOOP || errno == ENOENT) {
                    ::unlinkat(folder, name.c_str(), 0); // a link at our name: not ours to follow
                    continue;
                }
                return errno;
            }
        }
        if (int error = steps.lock(fd.get())) {
            return error;
        }
        if (!same_file(fd.get(), folder, name)) {
            continue; // another save finished with it or removed it meanwhile
        }
        if (fresh) {
            claimed = std::move(fd);
            return 0;
        }
        // A leftover, or the temporary of a save that has just finished and
        // whose rename we lost to: either way no one uses it any more.
        if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
            return errno;
        }
    }
    return EAGAIN;
}

// The temporary goes unless the swap took it: the failure being reported
// matters more than a stray temporary, which the next save takes over anyway.
struct Unclaim {
    int folder;
    const std::string &name;
    bool swapped = false;
    ~Unclaim() {
        if (!swapped) {
            ::unlinkat(folder, name.c_str(), 0);
        }
    }
};

// The temporary made with the mode of the regular file it replaces.
int keep_mode(int folder, const std::string &name, int fd) {
    struct stat status {};
    if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? 0 : errno;
    }
    if (!S_ISREG(status.st_mode)) {
        return 0;
    }
    return ::fchmod(fd, status.st_mode & 07777) == 0 ? 0 : errno;
}

class Content final : public ReplaceSteps {
public:
    explicit Content(std::string_view text) : text_(text) {}
    int write(int fd) override { return write_all(fd, text_.data(), text_.size()); }

private:
    std::string_view text_;
};

} // namespace

int replace_file(int folder, const std::string &name, ReplaceSteps &steps) {
    std::string temporary = temporary_name(name);
    Fd fd;
    if (int error = claim_temporary(folder, temporary, steps, fd)) {
        return error;
    }
    Unclaim unclaim{folder, temporary};
    if (int error = steps.write(fd.get())) {
        return error;
    }
    if (int error = keep_mode(folder, name, fd.get())) {
        return error;
    }
    if (int error = steps.sync(fd.get())) {
        return error;
    }
    if (int error = steps.rename(folder, temporary, name)) {
        return error;
    }
    unclaim.swapped = true;
    return steps.sync(folder);
}

int replace_file(const std::string &path, std::string_view content) {
    std::size_t slash = path.find_last_of('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    Fd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder_fd.valid()) {
        return errno;
    }
    Content steps(content);
    return replace_file(folder_fd.get(), name, steps);
}

int exchange(const std::string &one, const std::string &other) {
    if (::renameat2(AT_FDCWD, one.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0) {
        return 0;
    }
    int error = errno;
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP ? ENOTSUP : error;
}

} // namespace zfs
