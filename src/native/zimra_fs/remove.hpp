// Removing a tree: every entry below a folder, then the folder, never
// following a link, with a budget that can stop it and take it up later.
#pragma once

#include "descriptors.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <type_traits>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zfs {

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

} // namespace zfs
