// Whether a path stays inside a folder: the one check behind every "this must
// not leave the dataset" rule (links in a translated dataset, names in a
// pulled manifest, an output folder that must not hold the input). Paths are
// the file system's bytes; nothing here touches Python, so it runs with or
// without the GIL.
//
//   zrt::Confinement dataset(source);              // resolved once
//   if (dataset.leads_outside(path)) { skip }      // a link out of it
//   zrt::holds("/data/in", "/data/in/train")       // true: the text test
#pragma once

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>

namespace zrt {

// `path` with every link, "." and ".." resolved, as realpath(3) gives it;
// nothing when a part of it is missing or cannot be searched (errno says why).
inline std::optional<std::string> real_path(const std::string &path) {
    char *resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return std::nullopt;
    }
    std::string text(resolved);
    std::free(resolved);
    return text;
}

// True when `inner` is `folder` or lies below it. Both are absolute and
// already resolved (as real_path gives them): the test is on the text alone,
// so "/data/input" does not hold "/data/input2".
inline bool holds(std::string_view folder, std::string_view inner) {
    while (folder.size() > 1 && folder.back() == '/') {
        folder.remove_suffix(1);
    }
    if (folder == "/") {
        return !inner.empty() && inner.front() == '/';
    }
    return inner.substr(0, folder.size()) == folder &&
           (inner.size() == folder.size() || inner[folder.size()] == '/');
}

// A folder that paths must not lead out of. The root is resolved once, when
// the confinement is made; a root that cannot be resolved is taken as given.
class Confinement {
public:
    explicit Confinement(const std::string &root) : root_(real_path(root).value_or(root)) {}

    const std::string &root() const { return root_; }

    // True when `path` resolves inside the root or to the root itself, links
    // on its way and at its end followed. A path whose last parts do not
    // exist yet is judged by its deepest existing folder: what is not there
    // cannot lead anywhere. Its own parts must not hold "..".
    bool keeps_inside(const std::string &path) const {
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

    // True when `path` is a symbolic link whose target lies outside the root.
    // A broken link carries nothing in, so it does not count.
    bool leads_outside(const std::string &path) const {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
            return false;
        }
        auto resolved = real_path(path);
        return resolved && !holds(root_, *resolved);
    }

private:
    std::string root_;
};

} // namespace zrt
