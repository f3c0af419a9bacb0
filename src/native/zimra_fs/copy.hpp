// Bytes from file to file with the kernel's own copy where it has one: a
// file the way shutil.copy2 copies it, a folder tree the way shutil.copytree
// does, and content alone into a file that is already open.
#pragma once

#include "confine.hpp"
#include "descriptors.hpp"

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>
#include <sys/types.h>

namespace zfs {

// Whether the file system makes reflinks: asked once per folder of copies,
// not at every file; a copy that finds it cannot tells the others.
class Reflinks {
public:
    bool worth_trying() const { return worth_trying_.load(std::memory_order_relaxed); }
    void none() { worth_trying_.store(false, std::memory_order_relaxed); }

private:
    std::atomic<bool> worth_trying_{true};
};

// Copies the `size` bytes of `in` into the empty file `out`: a reflink where
// the file system shares blocks, else the kernel's in-kernel copy, else plain
// reads and writes. A file that shrank since is copied as far as it goes; one
// of size 0 is read to its end, as a /proc file or a device has to be. 0,
// ECANCELED when `stopped` said so between two steps, or the errno of the
// step that failed.
int copy_content(int in, int out, off_t size, Reflinks &reflinks, const Stopped &stopped);

// What the copies into one folder share: its reflinks, and the process's
// umask (a new file whose mode comes out right needs no chmod).
class CopyTarget {
public:
    explicit CopyTarget(int folder);
    int folder() const { return folder_; }
    Reflinks &reflinks() { return reflinks_; }
    mode_t umask() const { return umask_; }

private:
    int folder_;
    Reflinks reflinks_;
    mode_t umask_;
};

// Files up to this size are read whole (header and copy from one read).
inline constexpr std::size_t read_whole_up_to = 64 << 10;

// The open regular file `in` (`status` is its fstat) copied to a new file
// `name` of the target's folder, with its mode and times. `content` is the
// whole file when the caller has read it already, else empty. `from` and
// `to` name the two files in a failure. A copy stopped early fails with
// ECANCELED.
std::optional<Failure> copy_file_into(int in, const struct stat &status, std::string_view content,
                                      const std::string &from, CopyTarget &target, const char *name,
                                      const std::string &to, const Stopped &stopped);

// Why an entry of a tree was not copied.
enum class LeftOut {
    too_long,                // its path, or its copy's, is longer than the system takes
    leads_outside,           // a link out of the confinement
    neither_file_nor_folder, // a pipe, a socket, a device
    failed,                  // a step failed: the errno says which
};

// How a tree is copied. Each entry not copied is told to `left_out` with
// the two paths (and the errno when a step failed); it answers whether the
// copy goes on without it.
struct TreeCopy {
    // Links that lead out of it are not followed; none: every link is.
    const Confinement *confinement = nullptr;
    std::function<bool(LeftOut why, const std::string &from, const std::string &to, int error)> left_out;
    Stopped stopped;
};

// The folder `source` copied to `destination`, which must not exist: links
// followed, modes and times kept. Fails (with nothing told to `left_out`)
// when the source cannot be listed or the destination made; otherwise fails
// with the first entry `left_out` did not let pass, or ECANCELED.
std::optional<Failure> copy_tree(const std::string &source, const std::string &destination, const TreeCopy &how);

// Gives `destination` the mode and times of `source`: a folder's own, once
// everything is in it.
std::optional<Failure> copy_folder_status(const std::string &source, const std::string &destination);

} // namespace zfs
