// Keeping paths inside a folder: the one place behind every "this must not
// leave the folder" rule. Two forms, for two kinds of tree:
//
//   - a tree we read whose links may be absolute and still lead inside (a
//     dataset's input, a pulled dataset's folders, an algorithm's code):
//     Confinement, which judges where a path resolves to;
//
//       zfs::Confinement dataset(source);              // resolved once
//       if (dataset.leads_outside(path)) { skip }      // a link out of it
//       zfs::holds("/data/in", "/data/in/train")       // true: the text test
//
//   - a tree we write from outside input (an archive's entries): the places
//     are opened folder by folder through descriptors, never by a path
//     string, since links made on the way can make any string lead anywhere:
//     open_folder_beneath, resolves_beneath.
//
// Paths are the file system's bytes.
#pragma once

#include "descriptors.hpp"
#include "names.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>

namespace zfs {

// `path` with every link, "." and ".." resolved, as realpath(3) gives it;
// nothing when a part of it is missing or cannot be searched (errno says why).
std::optional<std::string> real_path(const std::string &path);

// `path` resolved as far as it exists, as Python's os.path.realpath gives it:
// links followed, "." and ".." taken, a relative path made absolute from the
// current folder; what does not exist (or cannot be searched) is kept as
// spelled, and a loop of links ends the resolution there. Checks that judge a
// folder which may not exist yet (an output about to be made) use this one.
// Nothing only when a relative path meets a current folder that is gone
// (errno says why).
std::optional<std::string> resolved_path(const std::string &path);

// True when `inner` is `folder` or lies below it. Both are absolute and
// already resolved (as real_path gives them): the test is on the text alone,
// so "/data/input" does not hold "/data/input2".
bool holds(std::string_view folder, std::string_view inner);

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
    bool keeps_inside(const std::string &path) const;

    // True when `path` is a symbolic link whose target lies outside the root.
    // A broken link carries nothing in, so it does not count.
    bool leads_outside(const std::string &path) const;

private:
    std::string root_;
};

// Whether the entry `name` of the open folder `folder` is a symbolic link.
bool is_link_at(int folder, const std::string &name);

// The folder `parts` beneath the open folder `root`, opened without following
// any link on the way (openat2's RESOLVE_BENEATH where the kernel has it, a
// walk folder by folder where it hasn't); missing folders are made when
// `create` is set. `folder` is invalid when a link (or, without `create`,
// nothing) stands in the way, and then `error` is 0; when a step fails
// otherwise, `error` is its errno and parts[0, reached) name where. The
// parts are as parts_of gives them: one that is empty, "." or ".." or holds a
// "/" fails with EINVAL.
struct Beneath {
    Fd folder;
    int error = 0;
    std::size_t reached = 0;
};
Beneath open_folder_beneath(int root, const Parts &parts, bool create);

// Whether the link at `parts`, followed to its end, stays inside the folder
// `root`. Resolved step by step through descriptors, so no path length limit
// stops it early; past the first missing step the rest is judged by its
// spelling alone, as the host's own resolution does. Absolute targets and
// loops count as outside.
bool resolves_beneath(int root, const Parts &parts);

} // namespace zfs
