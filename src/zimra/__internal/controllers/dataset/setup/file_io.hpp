// File work of the converters that runs without the GIL: folder copies with
// the kernel's copy, folder walks, whole-file reads and writes, image headers,
// Python's text form of floats, and a pool of worker threads that the calling
// thread watches while it keeps answering Ctrl-C.
#pragma once

#include <pybind11/pybind11.h>

#include <zimra_runtime/runtime.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zimra_dataset_setup {
namespace py = pybind11;

// Processors this process may run on.
unsigned usable_cpus();

// The shortest text that reads back as the same double, as Python's repr()
// writes it: positional from 1e-4 up to 1e16, "1.0" for whole numbers,
// scientific with a signed two-digit exponent otherwise ("5e-05").
std::string float_repr(double value);

// os.path.splitext(name)[0] for a bare name: leading dots never start an
// extension ("a.b.jpg" -> "a.b", ".hidden" -> ".hidden").
std::string splitext_stem(const std::string &name);

// pathlib's suffix and stem of a bare name ("..a" -> ".a" and ".").
std::pair<std::string, std::string> pathlib_stem_suffix(const std::string &name);

std::string join_native(const std::string &folder, const std::string &name);

// 0 or the errno of the failing call.
int read_whole_file(const std::string &path, std::string &content);
int write_whole_file(const std::string &path, const std::string &content);

// True when the path names a regular file, links followed (os.path.isfile).
bool is_regular_file(const std::string &path);
bool is_folder(const std::string &path);

// (width, height) read from a PNG or JPEG header the way the imagesize package
// reads it, or nothing when the file is of another kind or the header is
// unusual (an EXIF block may rotate a JPEG): the caller then asks imagesize.
std::optional<std::pair<long long, long long>> image_header_size(const std::string &path);

// The real location of a dataset: a link inside it that leads elsewhere
// would carry outside files (say /etc/passwd) into the output.
class Confinement {
public:
    explicit Confinement(const std::string &root);
    // True when `path` is a link whose target lies outside the root.
    bool leads_outside(const std::string &path) const;

private:
    std::string root_;
};

// One failed step of a folder copy.
struct CopyFailure {
    int error = 0;
    std::string path;
};

// A folder tree copied the way shutil.copytree with copy2 copies it (links
// followed, modes and times kept), planned up front so that the file copies
// can run on many threads.
class TreeCopy {
public:
    // Lists `source` and creates `destination` with every sub-folder; fails
    // when `destination` exists. Entries of `source` named in `left_out` are
    // not copied, nor links that lead outside `confinement`: each of those
    // adds a line to `notices`.
    std::optional<CopyFailure> plan(const std::string &source, const std::string &destination,
                                    const std::unordered_set<std::string> &left_out,
                                    const Confinement &confinement, std::vector<std::string> &notices);
    std::size_t file_count() const { return files_.size(); }
    // Copies file `index`; safe to call from several threads at once.
    std::optional<CopyFailure> copy_file(std::size_t index) const;
    // Gives the folders their source modes and times, deepest first.
    std::optional<CopyFailure> finish() const;

private:
    std::optional<CopyFailure> plan_folder(const std::string &source, const std::string &destination,
                                           const std::unordered_set<std::string> *left_out,
                                           const Confinement &confinement,
                                           std::vector<std::string> &notices);
    std::vector<std::pair<std::string, std::string>> files_;
    std::vector<std::pair<std::string, std::string>> folders_;
};

// Every entry below `root`, as pathlib's rglob("*") yields them: the root's
// entries, then each sub-folder's in turn, depth first, links to folders
// listed but not entered; each with its path relative to `root`.
struct WalkEntry {
    std::string path;
    std::string relative;
    std::string name;
};
std::optional<CopyFailure> walk_tree(const std::string &root, std::vector<WalkEntry> &entries);

// Runs job(i) for every i below `count` on `threads` threads. The calling
// thread holds the GIL only between waits: it runs `tick()` about every 50 ms
// (progress bars) and the signal handlers; a KeyboardInterrupt stops the
// workers after their current job and is raised once they have all ended.
template <typename Job, typename Tick>
void run_parallel(std::size_t count, unsigned threads, Job &&job, Tick &&tick) {
    if (count == 0) {
        tick();
        return;
    }
    threads = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(count)));
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable finished_changed;
    unsigned finished = 0;
    std::exception_ptr failure;

    auto worker = [&] {
        try {
            while (!stop.load(std::memory_order_relaxed)) {
                std::size_t index = next.fetch_add(1);
                if (index >= count) {
                    break;
                }
                job(index);
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex);
            if (!failure) {
                failure = std::current_exception();
            }
            stop = true;
        }
        std::lock_guard<std::mutex> lock(mutex);
        ++finished;
        finished_changed.notify_all();
    };

    std::vector<std::thread> pool;
    auto join_all = [&] {
        zrt::without_gil([&] {
            for (std::thread &thread : pool) {
                if (thread.joinable()) {
                    thread.join();
                }
            }
        });
    };
    try {
        pool.reserve(threads);
        for (unsigned i = 0; i < threads; ++i) {
            pool.emplace_back(worker);
        }
        for (;;) {
            bool done = zrt::without_gil([&] {
                std::unique_lock<std::mutex> lock(mutex);
                return finished_changed.wait_for(lock, std::chrono::milliseconds(50),
                                                 [&] { return finished == pool.size(); });
            });
            tick();
            if (done) {
                break;
            }
            zrt::check_signals();
        }
    } catch (...) {
        stop = true;
        // The pending Python error stays set on this thread while it waits.
        py::object error = zrt::fetch_error();
        join_all();
        if (error) {
            zrt::raise(error);
        }
        throw;
    }
    join_all();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

} // namespace zimra_dataset_setup
