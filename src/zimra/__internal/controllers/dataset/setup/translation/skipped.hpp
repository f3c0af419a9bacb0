// The lines a translation prints for an entry of its input that it leaves
// out, and paths and values shortened to a line's worth.
#pragma once

#include <zimra_fs/copy.hpp>

#include <string>

namespace zimra_dataset_setup {

// The line for an entry of the input that is neither a file nor a folder.
std::string neither_file_nor_folder(const std::string &path);
// The line for a file of the input whose name is not UTF-8, shown with its
// stray bytes escaped.
std::string not_utf8(const std::string &path);
// The line for an entry of the input whose path, or whose copy's path
// `to`, is longer than the system takes; the path is shortened in it.
std::string path_too_long(const std::string &path, const std::string &to = {});
// The line for an entry a folder's copy left out for `why` (never a failed
// step: that fails the translation).
std::string left_out_of_copy(zfs::LeftOut why, const std::string &from, const std::string &to);
// `path` (or any UTF-8 text) with its middle left out when it is longer than a
// line should be.
std::string shortened(const std::string &path);

} // namespace zimra_dataset_setup
