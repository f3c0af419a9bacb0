// The file layer: every file job of the extension modules, done one way, in
// plain C++ (no Python object, so it runs with or without the GIL; errors
// are errnos, each module raises them its own way). Built once into a static
// library that every extension module links.
//
//   job                                            how                              header
//   ---------------------------------------------------------------------------------------------
//   owning a descriptor; whole reads and writes    Fd, read_up_to, write_all;       descriptors.hpp
//     past short ones; a failed step                 Failure (errno and path)
//   the name rules: stems and suffixes, UTF-8,     splitext_stem, valid_utf8,       names.hpp
//     the longest path, a path as its folders        too_long, parts_of
//   keeping paths inside a folder: by where they   Confinement, holds,              confine.hpp
//     resolve (trees we read, folders that may       real_path, resolved_path,
//     not exist yet), by descriptor (trees we        open_folder_beneath (openat2,
//     write from outside input)                      one fallback walk),
//                                                    resolves_beneath
//   listing a folder, counting and walking a tree  for_each_name, Listing,          walk.hpp
//                                                    tree_holds_more_than, walk_tree
//   copying a file or a tree (FICLONE,             copy_content, copy_file_into,    copy.hpp
//     copy_file_range, plain reads and writes)       copy_tree
//   removing a tree, links never followed          remove_tree                      remove.hpp
//   replacing a file whole (exclusive temporary,   replace_file, ReplaceSteps,      replace.hpp
//     mode kept, file and folder flushed); two       exchange
//     folders swapped in one step
//   reading or writing a small file whole          read_whole_file, write_file_at   whole.hpp
//   reading JSON text as json.loads reads it: a    Json (parse), read_top_member,   json.hpp
//     whole document, or one top-level member       scan_top_member
//     of a large file a block at a time
#pragma once

#include "confine.hpp"
#include "copy.hpp"
#include "descriptors.hpp"
#include "json.hpp"
#include "names.hpp"
#include "remove.hpp"
#include "replace.hpp"
#include "walk.hpp"
#include "whole.hpp"
