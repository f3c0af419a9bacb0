// Folders listed as the system lists them (a split's images), and trees
// walked the way pathlib walks them (the PaddleOCR input).
#pragma once

#include "file_copies.hpp"

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zimra_dataset_setup {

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
// layout can name them in its text files. Once `stopped()` (when given) says
// yes, the listing ends with ECANCELED: a folder of a million names takes a
// good part of a second, which a cancelled translation does not wait for.
int list_folder(const std::string &folder, Listing &listing, std::vector<std::string> &not_text,
                const std::function<bool()> &stopped = nullptr);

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
std::optional<CopyFailure> walk_tree(const std::string &root, std::vector<std::string> &folders,
                                     const WalkVisitor &visit);

} // namespace zimra_dataset_setup
