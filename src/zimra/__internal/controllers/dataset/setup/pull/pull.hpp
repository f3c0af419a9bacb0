// The dataset pull (DatasetInstaller.__install), shared by its files: on a
// cloud VM a copy of the split folders from cloud storage (cloud_way.cpp);
// everywhere else a sync of the dataset folder with the platform's manifest,
// by entity tag, with bounded parallel downloads (manifest_way.cpp).
//
// What the folder records between pulls (state_files.cpp):
//   manifest.json          the manifest of the last complete pull; every file
//                          it names is whole on disk.
//   old_manifest.json      while a pull runs (or after one was cut short): the
//                          previous state. Entries without "etag" are files an
//                          interrupted pull may have touched: never trusted.
//   pulling_manifest.json  the manifest being pulled; it becomes
//                          manifest.json only once every file is in.
#pragma once

#include "loop_slices.hpp"
#include "setup.hpp"

#include <zimra_fs/confine.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <zimra_runtime/coro.hpp>
#include <zimra_runtime/job.hpp>
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/python.hpp>

namespace zimra_dataset_setup {

// The installer and its pull (installer.cpp, pull.cpp).
inline constexpr const char *installer_class = "DatasetInstaller";
inline constexpr zrt::JobKind pull_job{"installing", "a pull is already running on this installer"};

inline constexpr const char *manifest_name = "manifest.json";
inline constexpr const char *old_manifest_name = "old_manifest.json";
inline constexpr const char *pulling_manifest_name = "pulling_manifest.json";
inline constexpr const char *configuration_name = "configuration.yaml";

// How long the pull keeps the loop before it lets the others run. A task
// whose timer fell due during a slice runs only two slices later (the loop
// takes the timer at its next turn, and the timer's future wakes the task at
// the turn after), so a sleeper waits three slices: 15 ms at most here.
inline constexpr auto pull_slice = std::chrono::milliseconds(5);

// One pull, read from the installer and its record once, where the pull
// starts; every step below takes it. Held: the installer leads back to the
// pull's task, which the collector must see through.
struct PullRequest {
    zrt::Held installer;
    zrt::Held args;
    zrt::Held project_id;
    zrt::Held dataset;
    // The dataset's folder in the platform's own format.
    zrt::Held destination;
};

// The pull itself, DatasetInstaller.__install (pull.cpp).
zrt::Coro pull(py::object installer);
zrt::Coro manifest_way(const PullRequest &request);
zrt::Coro cloud_way(const PullRequest &request);

// The downloads of one pull (installer.cpp). start_download schedules one
// file as a task of the installer's loop, holding one slot until it ends;
// cancel() ends it with the pull. An etag that is an MD5 digest is checked
// once the file is in. The two waits of the bounded-download hand-shake: for
// a free slot under `limit`, and for every scheduled download to end.
void start_download(py::object installer, py::object file_url, py::object file_path,
                    py::object pbar, py::object etag);
zrt::Coro take_download_slot(py::object installer, long long limit);
zrt::Coro wait_for_downloads(py::object installer);
// (path, exception) of every download of this pull that failed, emptied.
py::list take_failed_downloads(py::handle installer);

// What the pull reports (pull.cpp): up to a few names of a list, as repr
// shows them; the time since `start` (time.time()) as display_time words it;
// the failure that ends the pull, with the last attempt's as its context.
inline constexpr std::size_t names_shown = 10;
std::string quoted_list(const std::vector<py::object> &items);
py::str elapsed_text(py::object start);
[[noreturn]] void give_up(py::handle last_failure, py::str message);

inline py::object join_paths() { return zrt::global("system").attr("join_paths"); }
inline py::object io_operations() { return zrt::global("io_operations"); }
inline bool file_exists(py::handle path) { return zrt::truthy(zrt::global("io_info").attr("file_exists")(path)); }
inline void print_line(py::object text = py::str("")) {
    zrt::lookup("builtins", "print")(text, py::arg("flush") = true);
}
inline py::object text_of(std::string_view text) {
    return py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
}

// The JSON file at `path`, as get_json_data_from_file reads it, without
// holding the loop (json_reading.cpp).
zrt::Coro read_json(py::object path);

// The state files (state_files.cpp). An entry is trusted when it holds its
// etag; files_of is a manifest's "files", or a ValueError naming `path`;
// previous_entries, what the new manifest is compared with.
bool trusted(py::handle entry);
py::dict files_of(py::handle manifest, py::handle path);
zrt::Coro previous_entries(py::object dataset_path);

// Manifest names (names.cpp). They come from the platform and become paths:
// only plain relative paths below the dataset folder pass, and none that
// would replace the files the pull keeps for itself.
struct Entry {
    py::object key;
    std::string folder; // the components before the last, "/"-joined
    std::string file;   // the last component
};

// Reads a name, or says why it is refused.
bool read_name(py::handle key, Entry &entry, std::string &why);
// Whether the entry's URL is an HTTP(S) URL: anything else is never
// downloaded, by any number of attempts.
bool has_download_url(py::handle record);
// A file, or a link (whatever it points to), at the path.
bool something_at(py::handle path);

// The folders of the entries, each checked once: symbolic links on the way
// must not lead out of the dataset folder.
class Folders {
public:
    explicit Folders(py::object root);

    // The entry's folder, or None when it resolves outside the dataset folder.
    py::object folder_of(const Entry &entry, bool create);
    // join_paths(folder, name) for a name that is one plain component, made
    // here: one per file of the manifest.
    py::object path_of(const Entry &entry, py::handle folder);

    // Whether the entry's file is a symbolic link, from the listing of its
    // folder: one read of each folder, off the loop, rather than a look at
    // each file on the loop, which waits for the folder while downloads
    // create files in it.
    bool links_listed(const Entry &entry) const { return links_.count(entry.folder) != 0; }
    py::object list_links(py::handle folder);
    void take_links(const Entry &entry, py::handle listing);
    bool is_link(const Entry &entry);

private:
    using LinkNames = std::unordered_set<std::string>;
    static LinkNames link_names_in(const std::string &folder);

    py::object root_;
    zfs::Confinement confinement_;
    std::unordered_map<std::string, py::object> folders_;
    std::unordered_map<std::string, bool> created_;
    std::unordered_map<std::string, LinkNames> links_;
};

} // namespace zimra_dataset_setup
