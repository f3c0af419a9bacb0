// Bytes into and out of files without the GIL: files copied the way
// shutil.copy2 copies them (with the kernel's copy), folder trees the way
// shutil.copytree does, and files read or written whole.
#pragma once

#include <zimra_runtime/paths.hpp>

#include <functional>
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

// The open regular file `in` (`status` is its fstat) copied to a new file
// `name` of the open folder `folder`, with its mode and times. `from` and
// `to` name the two files in a failure. A copy stopped early fails with
// ECANCELED.
std::optional<CopyFailure> copy_file_into(int in, const struct stat &status, const std::string &from, int folder,
                                          const char *name, const std::string &to, const Stopped &stopped);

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

// 0 or the errno of the failing call.
int read_whole_file(const std::string &path, std::string &content);
int read_open_file(int fd, std::string &content);
int write_whole_file(const std::string &path, const std::string &content);
// Creates or empties the file `name` of the open folder `folder` and writes it.
int write_file_at(int folder, const char *name, const std::string &content);

// What lies at `path`, links followed: a file, a folder, nothing (a missing
// path or a broken link) or something else (a pipe, a socket, a device).
enum class EntryKind { file, folder, missing, other };
EntryKind kind_of(const struct stat &status);

// The line for an entry of the input that is neither a file nor a folder.
std::string neither_file_nor_folder(const std::string &path);

} // namespace zimra_dataset_setup
