/*
 * Lists single folders and walks whole trees on top of for_each_name, which opens, reads and
 * closes one folder per call. A Listing is filled by list_folder and then read by later_twins,
 * which refers to entries by their index. The two recursive readers, tree_holds_more_than and
 * walk_tree, enter no links but differ on an unreadable folder: the first answers true, the second
 * ends with a Failure.
 */
#include "walk.hpp"

#include "names.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>

namespace zfs {

int folder_names(const std::string &folder, std::vector<std::string> &names) {
    return for_each_name(folder, [&](const char *name, unsigned char) { names.emplace_back(name); });
}

bool tree_holds_more_than(const std::string &folder, std::size_t limit) {
    // One counter serves the whole recursion, so the limit applies to the tree and not to each
    // folder. With a limit of 2 the third entry found ends the reading at every level.
    std::size_t seen = 0;
    auto count = [&](auto &self, const std::string &at) -> bool {
        bool more = false;
        int error = for_each_name(at, [&](const char *name, unsigned char type) {
            more = ++seen > limit;
            // Some file systems give no type in the listing; only then is an lstat spent on the
            // entry.
            if (!more && (type == DT_DIR || type == DT_UNKNOWN)) {
                std::string inner = at + "/" + name;
                struct stat status {};
                if (type == DT_DIR || (::lstat(inner.c_str(), &status) == 0 && S_ISDIR(status.st_mode))) {
                    more = self(self, inner);
                }
            }
            return !more;
        });
        return more || error != 0;
    };
    return count(count, folder);
}

// Never answers missing, since a status exists only for something found; a caller whose stat
// failed has to decide that itself.
EntryKind kind_of(const struct stat &status) {
    if (S_ISREG(status.st_mode)) {
        return EntryKind::file;
    }
    if (S_ISDIR(status.st_mode)) {
        return EntryKind::folder;
    }
    return EntryKind::other;
}


void Listing::add(std::string_view name, unsigned char type) {
    // The room left must hold the name and its NUL. As used_ starts at block_bytes, the first add
    // finds no room and makes the first block.
    if (block_bytes - used_ < name.size() + 1) {
        blocks_.push_back(std::make_unique<char[]>(std::max(block_bytes, name.size() + 1)));
        used_ = 0;
    }
    char *at = blocks_.back().get() + used_;
    std::memcpy(at, name.data(), name.size());
    at[name.size()] = '\0';
    used_ += name.size() + 1;
    // The pointer stays good when blocks_ grows: that moves the owning pointers, not the
    // characters.
    names_.push_back(at);
    types_.push_back(type);
}

int list_folder(const std::string &folder, Listing &listing, std::vector<std::string> &not_text) {
    return for_each_name(folder, [&](const char *name, unsigned char type) {
        if (valid_utf8(name)) {
            listing.add(name, type);
        } else {
            not_text.emplace_back(name);
        }
    });
}

std::vector<bool> later_twins(const Listing &listing) {
    // Stems sorted by their hash, then compared only within a run of equal
    // hashes: twins are rare, and a hash costs a sixteenth of a string.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed;
    keyed.reserve(listing.size());
    std::hash<std::string_view> hash;
    for (std::size_t i = 0; i < listing.size(); ++i) {
        keyed.emplace_back(hash(splitext_stem(listing.name(i))), static_cast<std::uint32_t>(i));
    }
    // Pairs sort by hash and then by index, so equal hashes end up side by side in listing order.
    std::sort(keyed.begin(), keyed.end());
    std::vector<bool> twins(listing.size());
    for (std::size_t run = 0; run < keyed.size();) {
        std::size_t end = run + 1;
        while (end < keyed.size() && keyed[end].first == keyed[run].first) {
            ++end;
        }
        // Equal hashes can still come from different stems, so the stems themselves decide. Stems
        // x, y, x give true, false, false.
        for (std::size_t a = run; a < end; ++a) {
            std::string_view stem = splitext_stem(listing.name(keyed[a].second));
            for (std::size_t b = a + 1; b < end; ++b) {
                if (splitext_stem(listing.name(keyed[b].second)) == stem) {
                    twins[keyed[a].second] = true; // b comes later: indices ascend within a run
                    break;
                }
            }
        }
        run = end;
    }
    return twins;
}

namespace {

std::optional<Failure> failure(const std::string &path, int error = errno) {
    return Failure{error, path};
}

std::optional<Failure> walk_folder(const std::string &root, std::size_t folder,
                                       std::vector<std::string> &folders, const WalkVisitor &visit) {
    const std::string path = join_native(root, folders[folder]);
    // Unlike pathlib, a folder that cannot be read fails the walk: its
    // images would go missing from the output without a word.
    std::vector<std::string> names;
    // The names are collected first, so the folder is closed again before the walk goes deeper and
    // depth costs no open descriptors.
    if (int listing_error = folder_names(path, names); listing_error != 0) {
        return failure(path, listing_error);
    }
    for (const std::string &name : names) {
        visit(folder, name);
    }
    for (const std::string &name : names) {
        struct stat status {};
        if (::lstat(join_native(path, name).c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
            continue; // files, and links (to folders too) are not entered
        }
        // Looked up anew for each name: the push_back below and those of deeper calls can move the
        // strings in folders. The same reason has the folder passed as an index.
        const std::string &relative = folders[folder];
        folders.push_back(relative.empty() ? name : relative + "/" + name);
        if (auto failed = walk_folder(root, folders.size() - 1, folders, visit)) {
            return failed;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<Failure> walk_tree(const std::string &root, std::vector<std::string> &folders,
                                 const WalkVisitor &visit) {
    // Index 0 must be the root's empty path before the walk starts; whatever folders held earlier
    // is dropped.
    folders.assign(1, "");
    return walk_folder(root, 0, folders, visit);
}

} // namespace zfs
