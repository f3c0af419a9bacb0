// Bytes into and out of files without the GIL: files copied the way
// shutil.copy2 copies them (with the kernel's copy), folder trees the way
// shutil.copytree does, and files read or written whole.
#pragma once

#include <zimra_runtime/paths.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string_view>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace zimra_dataset_setup {

// Whether the work should end early (a cancelled translation).
using Stopped = std::function<bool()>;

// One failed step of a copy: the errno and the path it concerns.
struct CopyFailure {
    int error = 0;
    std::string path;
};

// What the copies into one folder share: whether the file system makes
// reflinks (asked once, not at every file), and the process's umask (a new
// file whose mode comes out right needs no chmod).
class CopyTarget {
public:
    explicit CopyTarget(int folder);
    int folder() const { return folder_; }
    bool try_reflink() const { return reflinks_.load(std::memory_order_relaxed); }
    void no_reflinks() { reflinks_.store(false, std::memory_order_relaxed); }
    mode_t umask() const { return umask_; }

private:
    int folder_;
    std::atomic<bool> reflinks_{true};
    mode_t umask_;
};

// Files up to this size are read whole (header and copy from one read).
inline constexpr std::size_t read_whole_up_to = 64 << 10;

// The open regular file `in` (`status` is its fstat) copied to a new file
// `name` of the target's folder, with its mode and times. `content` is the
// whole file when the caller has read it already, else empty. `from` and
// `to` name the two files in a failure. A copy stopped early fails with
// ECANCELED.
std::optional<CopyFailure> copy_file_into(int in, const struct stat &status, std::string_view content,
                                          const std::string &from, CopyTarget &target, const char *name,
                                          const std::string &to, const Stopped &stopped);

// The folder `source` copied to `destination`, which must not exist: links
// followed, modes and times kept. Links that lead outside `confinement` and
// entries that are neither files nor folders are left out, each with a line
// in `notices`.
std::optional<CopyFailure> copy_tree(const std::string &source, const std::string &destination,
                                     const zrt::Confinement &confinement, std::vector<std::string> &notices,
                                     const Stopped &stopped);

// Gives `destination` the mode and times of `source`: a folder's own, once
// everything is in it.
std::optional<CopyFailure> copy_folder_status(const std::string &source, const std::string &destination);

// What keeps `path` from being opened for reading (without waiting on a
// pipe): its errno, 0 when it opens. For readers that only say they failed.
int open_error(const std::string &path);

// 0 or the errno of the failing call.
int read_whole_file(const std::string &path, std::string &content);
int read_open_file(int fd, std::string &content);
// The same with the file's fstat already at hand (a size it outgrew since is
// read all the same).
int read_open_file(int fd, const struct stat &status, std::string &content);
int write_whole_file(const std::string &path, const std::string &content);
// Creates or empties the file `name` of the open folder `folder` and writes it.
int write_file_at(int folder, const char *name, const std::string &content);

// What lies at `path`, links followed: a file, a folder, nothing (a missing
// path or a broken link) or something else (a pipe, a socket, a device).
enum class EntryKind { file, folder, missing, other };
EntryKind kind_of(const struct stat &status);

// The line for an entry of the input that is neither a file nor a folder.
std::string neither_file_nor_folder(const std::string &path);
// The line for a file of the input whose name is not UTF-8, shown with its
// stray bytes escaped.
std::string not_utf8(const std::string &path);
// Whether the system takes `path` (PATH_MAX, its final NUL included).
bool too_long(const std::string &path);
// The line for an entry of the input whose path, or whose copy's path
// `to`, is longer than the system takes; the path is shortened in it.
std::string path_too_long(const std::string &path, const std::string &to = {});
// `path` (or any UTF-8 text) with its middle left out when it is longer than a
// line should be.
std::string shortened(const std::string &path);

} // namespace zimra_dataset_setup
