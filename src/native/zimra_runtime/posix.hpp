// Plain POSIX I/O that every caller would otherwise write again: the owner of
// an open file descriptor, the loops around short writes, the removal of a
// folder tree, and the count of processors the process may use. They touch no Python object, so they run with or without
// the GIL.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <dirent.h>
#include <sched.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace zrt {

// Processors this process may run on: its CPU affinity (a container's or a
// taskset's limit), not the machine's count. Every pool sizes itself by this.
inline unsigned usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
        int count = CPU_COUNT(&set);
        if (count > 0) {
            return static_cast<unsigned>(count);
        }
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

// Owns one open descriptor and closes it when it goes. close() is there for
// writers: the error of closing may be the first report of a full disk.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }
    // Closes now: 0, or the errno of close().
    int close() {
        if (fd_ < 0) {
            return 0;
        }
        int result = ::close(release());
        return result == 0 ? 0 : errno;
    }

private:
    int fd_ = -1;
};

// Writes all of `size` bytes, going on after short writes and interrupted
// calls; returns 0 or the errno of the failing write.
inline int write_all(int fd, const char *data, std::size_t size) {
    while (size > 0) {
        ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return 0;
}

// Reads until `size` bytes or the end of the file, going on after short reads
// and interrupted calls; sets `got` to the bytes read and returns 0 or the
// errno of the failing read.
inline int read_up_to(int fd, char *data, std::size_t size, std::size_t &got) {
    got = 0;
    while (got < size) {
        ssize_t count = ::read(fd, data + got, size - got);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (count == 0) {
            break;
        }
        got += static_cast<std::size_t>(count);
    }
    return 0;
}

// Calls `take(name, d_type)` for each name in `folder` but "." and "..":
// 0, or the errno of the opening or of the reading (a listing cut short is
// a fault, not a shorter folder). A `take` that returns a bool ends the
// listing early by returning false.
template <class Take> int for_each_name(const std::string &folder, Take &&take) {
    DIR *listing = ::opendir(folder.c_str());
    if (listing == nullptr) {
        return errno;
    }
    errno = 0;
    while (dirent *entry = ::readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            const char *name = entry->d_name;
            if constexpr (std::is_same_v<decltype(take(name, entry->d_type)), bool>) {
                if (!take(name, entry->d_type)) {
                    errno = 0;
                    break;
                }
            } else {
                take(name, entry->d_type);
            }
        }
        errno = 0;
    }
    int error = errno;
    ::closedir(listing);
    return error;
}

// Whether the tree at `folder` holds more than `limit` entries, its
// subfolders' included: read only as far as it takes to know. A folder that
// can't be read counts as large.
inline bool tree_holds_more_than(const std::string &folder, std::size_t limit) {
    std::size_t seen = 0;
    auto count = [&](auto &self, const std::string &at) -> bool {
        bool more = false;
        int error = for_each_name(at, [&](const char *name, unsigned char type) {
            more = ++seen > limit;
            if (!more && (type == DT_DIR || type == DT_UNKNOWN)) {
                std::string inner = at + "/" + name;
                struct stat status {};
                if (type == DT_DIR || (::lstat(inner.c_str(), &status) == 0 && S_ISDIR(status.st_mode))) {
                    more = self(self, inner);
                }
            }
            return !more;
        });
        return more || error != 0;
    };
    return count(count, folder);
}

// The names in `folder` but "." and "..", appended to `names`: 0, or the
// errno of the opening or of the reading.
inline int folder_names(const std::string &folder, std::vector<std::string> &names) {
    return for_each_name(folder, [&](const char *name, unsigned char) { names.emplace_back(name); });
}

namespace detail {

// 0 to go on with the entry `name`, EINPROGRESS to stop, or the errno it
// fails with: `go_on()` answers yes or no (no stops), `go_on(name)` answers
// with the errno itself.
template <class GoOn> int ask(GoOn &go_on, const char *name) {
    if constexpr (std::is_invocable_v<GoOn &, const char *>) {
        return go_on(name);
    } else {
        return go_on() ? 0 : EINPROGRESS;
    }
}

// Empties the open folder `folder` (the descriptor stays the caller's).
template <class GoOn> int remove_inside(int folder, GoOn &go_on) {
    int listed = ::dup(folder);
    if (listed < 0) {
        return errno;
    }
    DIR *listing = ::fdopendir(listed);
    if (listing == nullptr) {
        int error = errno;
        ::close(listed);
        return error;
    }
    // What can't be removed is passed over, the rest goes all the same; the
    // first such failure is the answer. A spent budget ends the removal.
    int failed = 0;
    int stopped = 0;
    // Entries go while the folder is read: a second reading finds what a
    // file system's order of entries let the first one miss.
    for (int pass = 0; pass < 2 && stopped == 0; ++pass) {
        bool removed_any = false;
        ::rewinddir(listing);
        errno = 0;
        while (dirent *entry = ::readdir(listing)) {
            const char *name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
                continue;
            }
            int error = ask(go_on, name);
            if (error == EINPROGRESS) {
                stopped = error;
                break;
            }
            if (error == 0) {
                bool is_folder = entry->d_type == DT_DIR;
                if (entry->d_type == DT_UNKNOWN) {
                    struct stat status {};
                    is_folder =
                        ::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
                }
                if (is_folder) {
                    // Never followed: a link in the tree goes as a link.
                    Fd inner(::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                    if (!inner.valid()) {
                        error = errno == ENOENT ? 0 : errno;
                    } else {
                        error = remove_inside(inner.get(), go_on);
                    }
                    if (error == 0 && ::unlinkat(folder, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
                        error = errno;
                    }
                } else if (::unlinkat(folder, name, 0) != 0 && errno != ENOENT) {
                    error = errno;
                }
            }
            if (error == EINPROGRESS) {
                stopped = error;
                break;
            }
            if (error != 0) {
                failed = failed != 0 ? failed : error;
            } else {
                removed_any = true;
            }
            errno = 0;
        }
        if (stopped == 0 && errno != 0) {
            failed = failed != 0 ? failed : errno;
        }
        if (!removed_any) {
            break;
        }
    }
    ::closedir(listing);
    return stopped != 0 ? stopped : failed;
}

} // namespace detail

// Removes `path` and, when it is a folder, everything below it; a link is
// removed, never followed. 0 when nothing is left (a missing path included),
// else the errno of the first step that failed: what can't be removed is
// passed over and everything else goes. `go_on()` is asked before each
// entry goes (a budget of entries or of time): once it says no, the removal
// stops with EINPROGRESS, and the tree can be taken up again later. A
// `go_on(name)` is told the entry's name and answers 0 to go on,
// EINPROGRESS to stop, or another errno for an entry to pass over as if its
// removal had failed so.
template <class GoOn> int remove_tree(const std::string &path, GoOn &&go_on) {
    Fd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) {
        if (errno == ENOENT) {
            return 0;
        }
        if (errno != ENOTDIR && errno != ELOOP) {
            return errno;
        }
        return ::unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : errno;
    }
    if (int error = detail::remove_inside(folder.get(), go_on)) {
        return error;
    }
    return ::rmdir(path.c_str()) == 0 || errno == ENOENT ? 0 : errno;
}

inline int remove_tree(const std::string &path) {
    return remove_tree(path, [] { return true; });
}

} // namespace zrt
