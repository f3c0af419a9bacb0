// What runs leave beside the output and its removal: a small folder goes at
// once, the rest of a large one goes to a helper process that outlives the
// run, and what killed runs left is taken up by the next run into the same
// output.
#include "folder_steps.hpp"

#include "setup.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/python.hpp>
#include <zimra_runtime/wait.hpp>

namespace zimra_dataset_setup {

namespace {

// What goes at once when a folder is removed: a cancelled translation ends
// promptly. A file costs far more to remove while its pages wait for the
// disk, or once they are on it (its blocks are freed, and on some file
// systems trimmed, there and then), so time bounds it as well as a count. A
// small tree (`small_tree` entries at most) always goes whole, however busy
// the machine, so that what a run leaves does not depend on the moment. The
// rest of a larger tree goes to a helper process (see hand_to_helper).
constexpr std::size_t small_tree = 256;
constexpr std::size_t removed_at_once = 2048;
constexpr auto removing_at_once = std::chrono::milliseconds(20);

// Removes `folder` as zfs::remove_tree does within the budget `go_on()`,
// with the faults a test asked for.
template <class GoOn> int remove_entries(const std::string &folder, const OutputFaults &faults, GoOn &&go_on) {
    return zfs::remove_tree(folder, [&](const char *name) {
        if (!faults.unremovable.empty() && faults.unremovable == name) {
            return EPERM;
        }
        if (!go_on()) {
            return EINPROGRESS;
        }
        if (faults.pace_ms > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(faults.pace_ms));
        }
        return 0;
    });
}

// A large removal outlives the run: a user's command ends when its work is
// done, and an agent's stop is not held up by minutes of unlinking. The
// helper is this interpreter in a session of its own (a Ctrl-C or a hangup
// of the terminal never reaches it), with /dev/null for its standard streams
// (a caller reading the command's output sees it end with the command) and
// the folder's lock as descriptor 3, the same open lock, so no other run
// takes the folder between the hand-over and the end of the removal. It
// forks once more and its first process ends, so nobody has to reap the
// removal: this thread waits only until the helper has imported the module
// it removes with. The helper finds its modules as this process does (its
// environment, this package's folder first, never the current folder) and
// then leaves the current folder, which it would otherwise keep busy. A
// removal that is killed leaves the folder to the next run into the same
// output, as a killed run does.
constexpr const char *helper_program = R"(import os, sys
os.closerange(4, os.sysconf("SC_OPEN_MAX"))
sys.path.insert(0, sys.argv[2])
from zimra.__internal.controllers.dataset import setup
os.chdir("/")
if os.fork():
    os._exit(0)
setup._remove_leftover(sys.argv[1])
)";

// 0 once a helper removes `folder` holding the lock `locked`, else the
// errno of what failed (the caller then removes the folder itself).
int hand_to_helper(const std::string &folder, int locked, const std::string &python, const std::string &root,
                   const std::vector<std::string> &environment) {
    if (python.empty() || root.empty()) {
        return ENOENT;
    }
    // Never descriptor 3 itself: the child's copy is made by dup2, which
    // leaves it open across the exec.
    zfs::Fd lock(::fcntl(locked, F_DUPFD_CLOEXEC, 4));
    if (!lock.valid()) {
        return errno;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (int error = ::posix_spawn_file_actions_init(&actions)) {
        return error;
    }
    if (int error = ::posix_spawnattr_init(&attributes)) {
        ::posix_spawn_file_actions_destroy(&actions);
        return error;
    }
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
        sigaddset(&defaults, number);
    }
    int error = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    error = error != 0 ? error : ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    error = error != 0 ? error : ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    error = error != 0 ? error : ::posix_spawn_file_actions_adddup2(&actions, lock.get(), 3);
    error = error != 0 ? error : ::posix_spawnattr_setsigmask(&attributes, &none);
    error = error != 0 ? error : ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    error = error != 0 ? error
                       : ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                                                     POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    if (error == 0) {
        std::vector<char *> argv{const_cast<char *>(python.c_str()), const_cast<char *>("-P"),
                                 const_cast<char *>("-c"), const_cast<char *>(helper_program),
                                 const_cast<char *>(folder.c_str()), const_cast<char *>(root.c_str()), nullptr};
        std::vector<char *> variables;
        for (const std::string &variable : environment) {
            variables.push_back(const_cast<char *>(variable.c_str()));
        }
        variables.push_back(nullptr);
        error = ::posix_spawn(&pid, python.c_str(), &actions, &attributes, argv.data(), variables.data());
    }
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        return error;
    }
    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) {
        // Reaped by another watcher of this process's children (or SIGCHLD
        // ignored): it started, which is all that can be known.
        return errno == ECHILD ? 0 : errno;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : ECHILD;
}

} // namespace

void OutputFolder::remove_soon(const std::string &folder, std::unique_ptr<Lock> held, const char *aside_purpose,
                               Leftover::Kind kind) {
    std::size_t taken = 0;
    bool small = !zfs::tree_holds_more_than(folder, small_tree);
    auto until = std::chrono::steady_clock::now() + removing_at_once;
    int error = remove_entries(folder, faults_, [&] {
        ++taken;
        return small || (taken <= removed_at_once && std::chrono::steady_clock::now() < until);
    });
    if (error == 0) {
        return;
    }
    std::string rest = folder;
    if (aside_purpose != nullptr) {
        std::string aside = unused_sibling(parent_, name_, aside_purpose);
        if (::rename(folder.c_str(), aside.c_str()) == 0) {
            rest = aside;
        }
    }
    if (error != EINPROGRESS) {
        leftovers_.push_back({kind, rest, error});
        return;
    }
    if (!held) {
        held = std::make_unique<Lock>();
        if (held->take_folder(rest) != 0) {
            return; // another remover holds it
        }
    }
    if (hand_to_helper(rest, held->descriptor(), python_, package_root_, environment_) == 0) {
        leftovers_.push_back({kind, rest, 0});
        return;
    }
    // No helper to be had: removed here after all.
    if (int failed = remove_entries(rest, faults_, [] { return true; })) {
        leftovers_.push_back({kind, rest, failed});
    }
}

void OutputFolder::put_back_replaced() const {
    struct stat found {};
    if (::lstat(folder_.c_str(), &found) == 0 || errno != ENOENT) {
        return;
    }
    // The one that was the output last, should several wait (a zimra of
    // before used the name for removals too): its name changed last.
    std::string prefix = sibling_prefix(name_, replaced_purpose);
    std::string newest;
    struct timespec changed {};
    zfs::for_each_name(parent_, [&](const char *entry, unsigned char) {
        if (!is_sibling_name(entry, prefix)) {
            return;
        }
        std::string candidate = zfs::join_native(parent_, entry);
        struct stat status {};
        if (::lstat(candidate.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
            return;
        }
        if (newest.empty() || status.st_ctim.tv_sec > changed.tv_sec ||
            (status.st_ctim.tv_sec == changed.tv_sec && status.st_ctim.tv_nsec > changed.tv_nsec)) {
            newest = candidate;
            changed = status.st_ctim;
        }
    });
    Lock lock;
    // Locked: a removal of an older zimra's is going on.
    if (!newest.empty() && lock.take_folder(newest) == 0) {
        ::rename(newest.c_str(), folder_.c_str());
    }
}

// Removes what earlier runs into this output left when they were killed:
// their staging folders, what they were removing, and a previous output
// replaced meanwhile (once it is not the only one left: see
// put_back_replaced). This run holds the output's lock, so no other run of
// this output is alive; a folder that is still locked all the same (a
// removal going on in the background, an older zimra's run) is left alone.
void OutputFolder::remove_leftovers() {
    put_back_replaced();
    std::string staging_prefix = sibling_prefix(name_, staging_purpose);
    std::string discarded_prefix = sibling_prefix(name_, discarded_purpose);
    std::string replaced_prefix = sibling_prefix(name_, replaced_purpose);
    std::string own = staging_.substr(staging_.rfind('/') + 1);
    std::vector<std::pair<std::string, bool>> left; // path, named as discarded
    // A parent that cannot be listed has nothing this run could remove.
    zfs::for_each_name(parent_, [&](const char *entry, unsigned char) {
        std::string name = entry;
        bool discarded = is_sibling_name(name, discarded_prefix);
        if ((name != own && is_sibling_name(name, staging_prefix)) || discarded ||
            is_sibling_name(name, replaced_prefix)) {
            left.emplace_back(zfs::join_native(parent_, name), discarded);
        }
    });
    for (const auto &[folder, discarded] : left) {
        // This run's own, tried a moment ago.
        if (std::any_of(leftovers_.begin(), leftovers_.end(),
                        [&, &folder = folder](const Leftover &own) { return own.path == folder; })) {
            continue;
        }
        auto lock = std::make_unique<Lock>();
        // Held while removing: a run of an older zimra, which takes no output
        // lock, cannot pick this name meanwhile.
        if (lock->take_folder(folder) == 0) {
            remove_soon(folder, std::move(lock), discarded ? nullptr : discarded_purpose, Leftover::Kind::earlier);
        }
    }
}

void OutputFolder::report() {
    py::object log = zrt::global("log");
    py::object shown = zrt::fsdecode(shown_);
    py::list lines;
    for (const Leftover &left : leftovers_) {
        py::object what = left.kind == Leftover::Kind::previous
                              ? py::str("the previous content of the output folder {}").attr("format")(shown)
                          : left.kind == Leftover::Kind::written
                              ? py::str("what this translation had written")
                              : py::str("what an earlier translation into {} left").attr("format")(shown);
        py::object where = zrt::fsdecode(left.path);
        if (left.error == 0) {
            lines.append(py::str("{} is being removed in the background: {}").attr("format")(what, where));
        } else {
            lines.append(py::str("couldn't remove {} ({}): {}; each later translation into {} tries again")
                             .attr("format")(where, what, std::strerror(left.error), shown));
        }
    }
    leftovers_.clear();
    // A folder nobody is told of stays hidden: a Ctrl-C that comes while a
    // line is printed has the line printed again, and ends the run after the
    // last one.
    std::optional<py::error_already_set> interrupted;
    for (py::handle line : lines) {
        for (bool again = false;; again = true) {
            try {
                log.attr("info")(line);
                break;
            } catch (py::error_already_set &err) {
                if (again || !err.matches(PyExc_KeyboardInterrupt)) {
                    throw;
                }
                interrupted.emplace(std::move(err));
            }
        }
    }
    if (interrupted) {
        throw std::move(*interrupted);
    }
}

void remove_leftover(py::handle folder) {
    std::string native = to_native_path(folder);
    OutputFaults faults = OutputFaults::from_environment();
    zrt::without_gil([&] { remove_entries(native, faults, [] { return true; }); });
}

} // namespace zimra_dataset_setup
