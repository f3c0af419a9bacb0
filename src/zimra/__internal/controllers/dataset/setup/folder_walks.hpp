// Folder trees listed the way pathlib lists them.
#pragma once

#include "file_copies.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zimra_dataset_setup {

// Every entry below `root`, as pathlib's rglob("*") yields them: the root's
// entries, then each sub-folder's in turn, depth first, links to folders
// listed but not entered; each with its path relative to `root`.
struct WalkEntry {
    std::string path;
    std::string relative;
    std::string name;
};
std::optional<CopyFailure> walk_tree(const std::string &root, std::vector<WalkEntry> &entries);

} // namespace zimra_dataset_setup
