/*
 * Lists a whole tree into one flat vector. Each level reads its folder completely, appends its
 * entries, then descends into its real sub-folders. The first failure passes up unchanged and ends
 * the walk, leaving the entries gathered so far in the vector.
 */
#include "folder_walks.hpp"

#include "names.hpp"

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <sys/stat.h>

namespace zimra_dataset_setup {

namespace {

// The default argument is evaluated at each call, so errno must still be that of the failing call.
std::optional<CopyFailure> failure(const std::string &path, int error = errno) {
    return CopyFailure{error, path};
}

std::optional<CopyFailure> walk_folder(const std::string &folder, const std::string &relative,
                                       std::vector<WalkEntry> &entries, bool is_root) {
    DIR *stream = ::opendir(folder.c_str());
    if (stream == nullptr) {
        // As pathlib does: a folder that cannot be read below the root adds
        // nothing; the root itself must be readable.
        if (!is_root && errno == EACCES) {
            return std::nullopt;
        }
        return failure(folder);
    }
    std::vector<std::pair<std::string, unsigned char>> names;
    // readdir returns null both at the end and on an error; only an errno cleared before each call
    // tells them apart.
    errno = 0;
    while (dirent *entry = ::readdir(stream)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            names.emplace_back(entry->d_name, entry->d_type);
        }
        errno = 0;
    }
    // Saved first, since closedir may change errno.
    int listing_error = errno;
    ::closedir(stream);
    if (listing_error != 0) {
        return failure(folder, listing_error);
    }
    // With "a/x" and "b" below the root, the order is "a", "b", "a/x".
    for (const auto &[name, type] : names) {
        entries.push_back({join_native(folder, name),
                           relative.empty() ? name : relative + "/" + name, name});
    }
    for (const auto &[name, type] : names) {
        std::string path = join_native(folder, name);
        struct stat status {};
        // An entry that vanished since the listing stays listed and is skipped here.
        if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
            continue; // files, and links (to folders too) are not entered
        }
        if (auto failed = walk_folder(path, relative.empty() ? name : relative + "/" + name,
                                      entries, false)) {
            return failed;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<CopyFailure> walk_tree(const std::string &root, std::vector<WalkEntry> &entries) {
    return walk_folder(root, "", entries, true);
}

} // namespace zimra_dataset_setup
