/*
 * Works out where paths lead and whether that stays under a root folder. One half deals in path
 * text: links are resolved by realpath or by a walk that also copes with missing names, and
 * holds() compares the results. The other half starts from a root descriptor:
 * open_folder_beneath() checks its parts, tries a single openat2 call and falls back to a walk
 * that refuses links and can make folders, while resolves_beneath() follows links and watches for
 * a step above the root. The one state shared between calls is a flag that stops further openat2
 * attempts.
 */
#include "confine.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__linux__) && __has_include(<linux/openat2.h>) && defined(SYS_openat2)
#include <linux/openat2.h>
#define ZIMRA_HAVE_OPENAT2 1
#endif

namespace zfs {

// With a null buffer realpath allocates the result, so it is copied and freed here. On failure
// errno still holds the reason, which keeps_inside() reads straight after the call.
std::optional<std::string> real_path(const std::string &path) {
    char *resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return std::nullopt;
    }
    std::string text(resolved);
    std::free(resolved);
    return text;
}

namespace {

// `path` with its last component taken off, as os.path.split does it.
std::string parent_of(const std::string &path) {
    std::size_t slash = path.find_last_of('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

// os.path.realpath's walk on an absolute `path` (starting at "/"), `rest`
// taken component by component. Answers false on a loop, with `path` then
// holding the loop's link and the rest as spelled.
bool resolve_into(std::string &path, std::string_view rest, std::vector<std::pair<std::string, std::optional<std::string>>> &seen) {
    if (!rest.empty() && rest.front() == '/') {
        path.assign(1, '/');
    }
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        std::string name(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (name.empty() || name == ".") {
            continue;
        }
        if (name == "..") {
            path = parent_of(path);
            continue;
        }
        std::string next = join_native(path, name);
        struct stat status {};
        // A name that can't be examined, such as a missing one, is kept as spelled, so a path may
        // run on past what exists.
        if (::lstat(next.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
            path = std::move(next);
            continue;
        }
        auto known = std::find_if(seen.begin(), seen.end(), [&](const auto &entry) { return entry.first == next; });
        if (known != seen.end()) {
            // A stored value is a link already resolved, reused as it is. An empty one is a link
            // still being resolved further up the recursion, which means a loop.
            if (known->second) {
                path = *known->second;
                continue;
            }
            path = join_native(next, rest);
            return false;
        }
        std::vector<char> target(PATH_MAX + 1);
        ssize_t length = ::readlink(next.c_str(), target.data(), PATH_MAX);
        if (length < 0) {
            path = std::move(next); // gone meanwhile: kept as spelled
            continue;
        }
        // Entered before its target is followed, so that meeting the link again inside the target
        // shows as a loop. The entry is kept by index because the recursion may grow the vector
        // and move its elements.
        seen.emplace_back(next, std::nullopt);
        std::size_t at = seen.size() - 1;
        // `path` is still the folder that holds the link, which is where a relative target starts;
        // an absolute one resets it to "/".
        if (!resolve_into(path, std::string_view(target.data(), static_cast<std::size_t>(length)), seen)) {
            path = join_native(path, rest);
            return false;
        }
        seen[at].second = path;
    }
    return true;
}

// "." and ".." taken by the text alone, as os.path.normpath does for an
// absolute path.
std::string normalised(const std::string &path) {
    Parts parts;
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t end = path.find('/', at);
        end = end == std::string::npos ? path.size() : end;
        std::string part = path.substr(at, end - at);
        if (part == "..") {
            // A ".." at the root is dropped: "/a/../../b" becomes "/b".
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
        at = end + 1;
    }
    std::string text;
    for (const std::string &part : parts) {
        text += "/" + part;
    }
    return text.empty() ? std::string("/") : text;
}

} // namespace

// A relative path starts at the working directory, and only a failing getcwd gives nullopt. A link
// loop isn't an error: what the walk left unresolved is tidied by text alone.
std::optional<std::string> resolved_path(const std::string &path) {
    std::string start = "/";
    if (path.empty() || path.front() != '/') {
        std::vector<char> here(PATH_MAX + 1);
        if (::getcwd(here.data(), here.size()) == nullptr) {
            return std::nullopt;
        }
        start = here.data();
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> seen;
    std::string resolved = start;
    resolve_into(resolved, path, seen);
    return normalised(resolved);
}

// A comparison of text on whole components: "/data" holds "/data" and "/data/x" but not
// "/database", where the character after the prefix isn't a slash. Links and ".." aren't looked
// at, so both sides should be resolved first.
bool holds(std::string_view folder, std::string_view inner) {
    while (folder.size() > 1 && folder.back() == '/') {
        folder.remove_suffix(1);
    }
    if (folder == "/") {
        return !inner.empty() && inner.front() == '/';
    }
    return inner.substr(0, folder.size()) == folder &&
           (inner.size() == folder.size() || inner[folder.size()] == '/');
}

// Drops trailing components until the path resolves, then tests that ancestor: for "/r/a/new" with
// only "/r/a" present, "/r/a" is compared with the root. Failures other than ENOENT count as
// outside, as does running out of components to drop.
bool Confinement::keeps_inside(const std::string &path) const {
    std::string existing = path;
    for (;;) {
        if (auto resolved = real_path(existing)) {
            return holds(root_, *resolved);
        }
        if (errno != ENOENT) {
            return false;
        }
        std::size_t slash = existing.find_last_of('/');
        if (slash == std::string::npos || slash == 0) {
            return false;
        }
        existing.resize(slash);
    }
}

// True only for a link that resolves to somewhere outside the root. Anything that isn't a link, or
// a link that can't be resolved, gives false.
bool Confinement::leads_outside(const std::string &path) const {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
        return false;
    }
    auto resolved = real_path(path);
    return resolved && !holds(root_, *resolved);
}

bool is_link_at(int folder, const std::string &name) {
    struct stat status {};
    return ::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode);
}

namespace {

// A descriptor only good for naming a folder in later *at calls; it needs no
// read permission on the folder.
#ifdef O_PATH
constexpr int folder_flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

// How many links one resolution may pass through, as the kernel allows.
constexpr int max_link_hops = 40;

#ifdef ZIMRA_HAVE_OPENAT2
// Set once the kernel (or a filter in front of it) has refused openat2.
std::atomic<bool> openat2_missing{false};
#endif

// The kernel walks the whole path itself and refuses any link and any step
// above the root; whatever it refuses, the walk sorts out (a folder to make,
// a link to skip, a file in the way).
Fd open_in_one_call(int root, const Parts &parts) {
#ifdef ZIMRA_HAVE_OPENAT2
    // Relaxed order is enough: a thread that sees the flag late merely makes one more refused
    // call.
    if (!openat2_missing.load(std::memory_order_relaxed)) {
        std::string path;
        for (const std::string &part : parts) {
            path += (path.empty() ? "" : "/") + part;
        }
        struct open_how how;
        std::memset(&how, 0, sizeof how);
        how.flags = folder_flags;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        long fd = ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
        if (fd >= 0) {
            return Fd(static_cast<int>(fd));
        }
        // These errors are taken to concern the call itself, so it isn't tried again. Others, such
        // as ENOENT, concern this path only and leave the flag alone.
        if (errno == ENOSYS || errno == EPERM || errno == E2BIG || errno == EINVAL) {
            openat2_missing.store(true, std::memory_order_relaxed);
        }
    }
#endif
    (void)root;
    (void)parts;
    return Fd();
}

// Opens one part at a time relative to the folder before it, never following a link. `reached`
// counts from 1 and ends at the part that stopped the walk.
Beneath walk(int root, const Parts &parts, bool create) {
    Beneath found;
    Fd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    for (const std::string &part : parts) {
        ++found.reached;
        Fd next;
        for (;;) {
            next.reset(::openat(current.get(), part.c_str(), folder_flags));
            if (next.valid()) {
                break;
            }
            // Saved because is_link_at() makes a system call that may overwrite errno.
            int error = errno;
            if (error == ENOENT && create) {
                // EEXIST means another process or thread made the name in between; either way the
                // open is tried again.
                if (::mkdirat(current.get(), part.c_str(), 0777) == 0 || errno == EEXIST) {
                    continue;
                }
                found.error = errno;
                return found;
            }
            // A missing folder or a link in the way sets no error, so the caller can tell these
            // from real failures.
            if (error != ENOENT && !is_link_at(current.get(), part)) {
                found.error = error;
            }
            return found;
        }
        current = std::move(next);
    }
    found.folder = std::move(current);
    return found;
}

// The parts of a link's target, as written.
Parts steps_of(const std::string &target) {
    // Empty and ".." steps are kept: "a//../b" gives "a", "", "..", "b". The caller has to see
    // each ".." to count the climb.
    Parts steps;
    std::size_t at = 0;
    while (at <= target.size()) {
        std::size_t end = target.find('/', at);
        if (end == std::string::npos) {
            end = target.size();
        }
        steps.push_back(target.substr(at, end - at));
        at = end + 1;
    }
    return steps;
}

} // namespace

Beneath open_folder_beneath(int root, const Parts &parts, bool create) {
    // Parts as parts_of gives them: a "..", "." or "/" in one would let the
    // walk climb.
    for (std::size_t at = 0; at < parts.size(); ++at) {
        const std::string &part = parts[at];
        if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos) {
            return Beneath{Fd(), EINVAL, at + 1};
        }
    }
    if (parts.empty()) {
        // No parts means the root itself, handed out as a duplicate so that the result can be
        // closed without closing the caller's descriptor.
        return Beneath{Fd(::fcntl(root, F_DUPFD_CLOEXEC, 0)), 0, 0};
    }
    if (Fd quick = open_in_one_call(root, parts); quick.valid()) {
        return Beneath{std::move(quick), 0, parts.size()};
    }
    return walk(root, parts, create);
}

// The stack holds the folders entered so far, with the root at the bottom, and `pending` the steps
// still to take. A ".." pops the stack, so after a link to "a/b" it leads to "a", as the kernel
// would have it, not to the link's folder.
bool resolves_beneath(int root, const Parts &parts) {
    std::vector<Fd> stack;
    stack.emplace_back(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    std::deque<std::string> pending(parts.begin(), parts.end());
    int hops = 0;
    // Judges the remaining steps by text once nothing more can be opened. `depth_below` counts
    // levels that exist only in the spelling; when they are used up, ".." pops real folders. One
    // folder below the root, a missing "x" followed by "../../b" passes: depth 1 to 0, one pop,
    // then "b". A third ".." would fail.
    auto rest_by_spelling = [&](std::size_t depth_below) {
        std::size_t depth = depth_below;
        for (const std::string &part : pending) {
            if (part == "..") {
                if (depth > 0) {
                    --depth;
                } else if (stack.size() > 1) {
                    stack.pop_back();
                } else {
                    return false;
                }
            } else if (!part.empty() && part != ".") {
                ++depth;
            }
        }
        return true;
    };
    while (!pending.empty()) {
        std::string part = pending.front();
        pending.pop_front();
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            if (stack.size() == 1) {
                return false;
            }
            stack.pop_back();
            continue;
        }
        int here = stack.back().get();
        struct stat status {};
        if (::fstatat(here, part.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            return (errno == ENOENT || errno == ENOTDIR) && rest_by_spelling(1);
        }
        if (S_ISLNK(status.st_mode)) {
            // Also ends link loops: the 40th link is followed, the 41st refused.
            if (++hops > max_link_hops) {
                return false;
            }
            std::string target(static_cast<std::size_t>(status.st_size) + 1, '\0');
            ssize_t length = ::readlinkat(here, part.c_str(), target.data(), target.size());
            // The buffer has one byte more than the size just reported, so a full buffer means the
            // target has grown and may be cut short.
            if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) {
                return false;
            }
            target.resize(static_cast<std::size_t>(length));
            if (target[0] == '/') {
                return false;
            }
            Parts steps = steps_of(target);
            // The target's steps go before what was pending and start from the link's own folder:
            // "l/c" with "l" leading to "../b" becomes "..", "b", "c".
            pending.insert(pending.begin(), steps.begin(), steps.end());
        } else if (S_ISDIR(status.st_mode)) {
            // If the folder has been swapped for a link since fstatat, O_NOFOLLOW makes this open
            // fail and the answer is false.
            Fd next(::openat(here, part.c_str(), folder_flags));
            if (!next.valid()) {
                return false;
            }
            stack.push_back(std::move(next));
        } else {
            return rest_by_spelling(1);
        }
    }
    return true;
}

} // namespace zfs
