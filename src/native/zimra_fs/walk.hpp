// Folders listed as the system lists them, trees counted and walked the way
// pathlib walks them, and what an entry is.
#pragma once

#include "descriptors.hpp"

#include <cstddef>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

namespace zfs {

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

// The names in `folder` but "." and "..", appended to `names`: 0, or the
// errno of the opening or of the reading.
int folder_names(const std::string &folder, std::vector<std::string> &names);

// Whether the tree at `folder` holds more than `limit` entries, its
// subfolders' included: read only as far as it takes to know. A folder that
// can't be read counts as large.
bool tree_holds_more_than(const std::string &folder, std::size_t limit);

// What lies at a path, links followed: a file, a folder, nothing (a missing
// path or a broken link) or something else (a pipe, a socket, a device).
enum class EntryKind { file, folder, missing, other };
EntryKind kind_of(const struct stat &status);

// The entries of one folder in the order the system lists them, each with
// its type as the listing gives it (a dirent's d_type). Names are kept back
// to back in blocks that never move: a million names take about their own
// size, with no string object each.
class Listing {
public:
    std::size_t size() const { return names_.size(); }
    // NUL-terminated, for the system calls.
    const char *c_name(std::size_t index) const { return names_[index]; }
    std::string_view name(std::size_t index) const { return names_[index]; }
    unsigned char type(std::size_t index) const { return types_[index]; }
    void add(std::string_view name, unsigned char type);

private:
    static constexpr std::size_t block_bytes = 1 << 20;
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t used_ = block_bytes;
    std::deque<const char *> names_;
    std::deque<unsigned char> types_;
};

// Lists `folder` into `listing`, "." and ".." left out: 0, or the errno of
// the failing call. Names that are not UTF-8 go to `not_text` instead: no
// layout can name them in its text files.
int list_folder(const std::string &folder, Listing &listing, std::vector<std::string> &not_text);

// For each entry, whether a later entry of the listing has the same stem
// (splitext_stem): of images sharing a label file, only the last one writes
// its label file.
std::vector<bool> later_twins(const Listing &listing);

// Every entry below `root`, as pathlib's rglob("*") yields them: the root's
// entries, then each sub-folder's in turn, depth first, links to folders
// listed but not entered. `visit(folder, name)` gets each entry as it comes:
// `folder` indexes `folders`, which holds each folder's path relative to
// `root` ("" for the root itself). A folder that cannot be read fails the
// walk; nothing of the tree is held but the folders being walked.
using WalkVisitor = std::function<void(std::size_t folder, const std::string &name)>;
std::optional<Failure> walk_tree(const std::string &root, std::vector<std::string> &folders,
                                 const WalkVisitor &visit);

} // namespace zfs
