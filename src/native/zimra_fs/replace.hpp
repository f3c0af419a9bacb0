// Replacing a file whole: the new content goes to a temporary file beside
// it, which then takes its name, so that a reader finds the earlier content
// or all of the new one, never a part. The temporary has a name of its own
// per file, claimed exclusively under a lock; it keeps the mode of the file
// it replaces; the file and then its folder reach the disk before and after
// the swap, so that a power cut cannot leave an empty or partial file either.
//
//   zfs::replace_file("/data/set/old_manifest.json", text);   // 0 or errno
//
// A caller whose own callers stand in for the steps (a module whose `os` a
// test replaces) does them its own way through ReplaceSteps.
#pragma once

#include <string>
#include <string_view>

namespace zfs {

// The name of the one temporary file that saves of `name` use, hidden beside
// it (".name.saving"). A fixed name means a save cut short (a kill, a power
// cut) leaves at most one leftover per file, which the next save of that file
// takes over. Names too long for the file system keep their start and a
// digest of the rest.
std::string temporary_name(const std::string &name);

// The steps of a replacement that a caller may do its own way. Each answers
// 0 or an errno, or throws; whatever ends a replacement early takes the
// temporary away.
class ReplaceSteps {
public:
    virtual ~ReplaceSteps() = default;
    // Writes the new content into the open temporary `fd`.
    virtual int write(int fd) = 0;
    // Waits until this process holds the lock on `fd`.
    virtual int lock(int fd);
    // Flushes the file or folder `fd` to the disk.
    virtual int sync(int fd);
    // Gives the entry `from` of `folder` the name `to`, replacing what is there.
    virtual int rename(int folder, const std::string &from, const std::string &to);
};

// Replaces the entry `name` of the open folder `folder` by a new file that
// `steps` writes. A link at `name` is replaced, not written through: a caller
// that must write through one resolves it first. 0, or the errno of the step
// that failed (all but the last concern the temporary; the last, the folder's
// flush, comes after the swap).
int replace_file(int folder, const std::string &name, ReplaceSteps &steps);

// The same for `path` with `content`, every step the system's.
int replace_file(const std::string &path, std::string_view content);

// Swaps the entries `one` and `other` (two folders, most often) in one step,
// so that at every instant each name holds one of the two whole: 0, ENOTSUP
// where the kernel or the file system can't (the caller then takes two
// renames and the moment between them), else the errno of the swap.
int exchange(const std::string &one, const std::string &other);

} // namespace zfs
