// What the three parts of the output folder's work share: the checks that
// refuse a run (folders.cpp), the claim, staging and swap (output_folder.cpp)
// and the removal of what runs leave beside the output (leftovers.cpp).
#pragma once

#include "folders.hpp"

#include <zimra_fs/fs.hpp>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace zimra_dataset_setup {

// Locks are flock(2) locks: the kernel drops them with the process however
// it ends, so a killed run never leaves a held lock behind.
//
// The output's lock is a hidden file beside the output, ".OUTPUT.translation-lock",
// not the output folder itself: the output may not exist yet, and the swap
// renames it away while the run still needs the lock. Beside it, the file
// survives the swap, and every spelling of the output (a trailing slash,
// "out/.", a linked parent folder) resolves to the same file. A second run
// does not wait: it is refused at once (LOCK_NB), so two runs starting at
// the same instant cannot both win. The holder removes the file while still
// holding it; a run that opened the file just before it was removed may then
// lock the removed file, so a lock counts only when the file at the path is
// still the one locked, else the run opens the path afresh. A killed run
// leaves the file unlocked: the next run locks and removes it.
class OutputFolder::Lock {
public:
    Lock() = default;
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
    ~Lock() { release(); }

    // 0, or the errno of the failing call (EWOULDBLOCK: another run holds it).
    int take_folder(const std::string &folder);
    // A lock file, made when missing and removed on release.
    int take_file(const std::string &file);
    int descriptor() const { return fd_.get(); }
    void release();

private:
    zfs::Fd fd_;
    std::string file_;
};

// Each run's staging folder is ".OUTPUT.translating-<hex>" beside the output.
// Where the file system can't swap two folders in one step, the previous
// output waits as ".OUTPUT.replaced-<hex>" between the two renames that take
// its place: whole, so a run killed there leaves it to be put back.
inline constexpr const char *staging_purpose = "translating";
inline constexpr const char *replaced_purpose = "replaced";
// A folder too large to remove within a cancellation's moment (a staging
// folder, a replaced output) waits for its removal as ".OUTPUT.discarded-<hex>".
inline constexpr const char *discarded_purpose = "discarded";

// ".NAME.PURPOSE-" and whether `entry` is that followed by a token.
std::string sibling_prefix(const std::string &name, const char *purpose);
bool is_sibling_name(const std::string &entry, const std::string &prefix);
// A fresh name for a hidden sibling of the output; one that nothing bears yet.
std::string sibling(const std::string &parent, const std::string &name, const char *purpose);
std::string unused_sibling(const std::string &parent, const std::string &name, const char *purpose);

// The output named as the kernel would name it, so that every spelling of one
// folder finds the same staging folders and lock: the parent folder resolved,
// the last name kept as it is (a link there is refused, never followed).
// "out/", "out/." and "out/.." name out, out and the folder above it. Native
// paths.
struct OutputPlace {
    std::string folder;
    std::string parent;
    std::string name;
};

// Raises ValueError when a translation of `input` must not write `output`
// (check_output_folder, with the mark rule waived when `zimras_own`), else
// gives where the output is. A check of the same folders that
// check_output_folder made a moment ago is taken over instead of made again,
// as long as nothing it found has changed since.
OutputPlace check_output(py::handle input, py::handle output, bool zimras_own);

// "<what> <output>: <the system's text>", raised as the io_exceptions class
// `cls`, in the context of the OSError behind it.
[[noreturn]] void raise_folder_error(const char *cls, const char *what, py::handle shown, int error);

} // namespace zimra_dataset_setup
