// Bytes into and out of files without the GIL: a folder tree copied the way
// shutil.copytree copies it, with the kernel's copy, and files read or
// written whole.
#pragma once

#include <zimra_runtime/paths.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zimra_dataset_setup {

// 0 or the errno of the failing call.
int read_whole_file(const std::string &path, std::string &content);
int write_whole_file(const std::string &path, const std::string &content);

// True when the path names a regular file, links followed (os.path.isfile).
bool is_regular_file(const std::string &path);

// One failed step of a folder copy.
struct CopyFailure {
    int error = 0;
    std::string path;
};

// A folder tree copied the way shutil.copytree with copy2 copies it (links
// followed, modes and times kept), planned up front so that the file copies
// can run on many threads.
class TreeCopy {
public:
    // Lists `source` and creates `destination` with every sub-folder; fails
    // when `destination` exists. Entries of `source` named in `left_out` are
    // not copied, nor links that lead outside `confinement`: each of those
    // adds a line to `notices`.
    std::optional<CopyFailure> plan(const std::string &source, const std::string &destination,
                                    const std::unordered_set<std::string> &left_out,
                                    const zrt::Confinement &confinement, std::vector<std::string> &notices);
    std::size_t file_count() const { return files_.size(); }
    // Copies file `index`; safe to call from several threads at once.
    std::optional<CopyFailure> copy_file(std::size_t index) const;
    // Gives the folders their source modes and times, deepest first.
    std::optional<CopyFailure> finish() const;

private:
    std::optional<CopyFailure> plan_folder(const std::string &source, const std::string &destination,
                                           const std::unordered_set<std::string> *left_out,
                                           const zrt::Confinement &confinement,
                                           std::vector<std::string> &notices);
    std::vector<std::pair<std::string, std::string>> files_;
    std::vector<std::pair<std::string, std::string>> folders_;
};

} // namespace zimra_dataset_setup
