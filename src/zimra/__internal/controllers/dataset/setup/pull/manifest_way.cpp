// The pull everywhere but on a cloud VM: the platform builds the dataset's
// manifest, the pull downloads it, and the dataset folder is brought in line
// with it by entity tag: files the manifest dropped are removed, changed ones
// fetched again, new ones fetched, at most a bounded number at once.
#include "pull.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#if __has_include(<sys/resource.h>)
#include <sys/resource.h>

#include <zimra_runtime/coro.hpp>
#include <zimra_runtime/errors.hpp>
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/retry.hpp>
#include <zimra_runtime/worker.hpp>
#define ZIMRA_HAS_RLIMIT 1
#endif

namespace zimra_dataset_setup {

namespace {

constexpr double attempt_pause = 1;
// Descriptors left to the rest of the process; each download holds a socket
// and its file.
constexpr long long descriptor_reserve = 64;
constexpr long long descriptors_per_download = 2;

long long download_limit(py::handle installer) {
    py::object count = installer.attr("parallel_files_count");
    if (!py::isinstance<py::int_>(count) || py::isinstance<py::bool_>(count) ||
        count < py::int_(1)) {
        zrt::raise_new(py::handle(PyExc_ValueError),
                       py::str("parallel_files_count must be an integer of at least 1, not {!r}")
                           .attr("format")(count));
    }
    // Past a million the descriptor bound below decides anyway.
    constexpr long long most = 1'000'000;
    long long limit = count > py::int_(most) ? most : count.cast<long long>();
#ifdef ZIMRA_HAS_RLIMIT
    ::rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        long long room = (static_cast<long long>(files.rlim_cur) - descriptor_reserve) /
                         descriptors_per_download;
        limit = std::min(limit, std::max<long long>(1, room));
    }
#endif
    return limit;
}

long long tries_allowed(py::handle installer) {
    py::object tries = installer.attr("max_tries");
    if (!py::isinstance<py::int_>(tries) || py::isinstance<py::bool_>(tries)) {
        zrt::raise_new(py::handle(PyExc_ValueError),
                       py::str("max_tries must be an integer, not {!r}").attr("format")(tries));
    }
    return tries.cast<long long>();
}

// Up to `tries` attempts, one second apart, each failure logged as
// `failure_line`; then `message` is raised with the last failure as context.
template <typename Attempt>
zrt::Coro bounded_attempts(Attempt attempt, long long tries, const char *failure_line, py::str message) {
    if (tries < 1) {
        give_up(py::handle(), message);
    }
    zrt::RetryPolicy policy{py::float_(attempt_pause), tries,
                            [] { return zrt::global("asyncio").attr("sleep"); }};
    auto report = [failure_line](py::handle, long long) { zrt::global("log").attr("error")(failure_line); };
    auto stop = [message](py::handle last) { give_up(last, message); };
    py::object retrying =
        zrt::retry_async(policy, attempt, zrt::transient_unless_interrupt, report, stop).to_python();
    py::object result = co_await retrying;
    co_return result;
}

// The manifest URL. An empty answer (the platform's manifest task failed)
// is a failed attempt too.
zrt::Coro manifest_url(py::object project_id, py::object dataset, long long tries) {
    auto attempt = [project_id, dataset]() -> zrt::Coro {
        // The platform builds the manifest while the connector polls it,
        // seconds at a time: the loop goes on meanwhile (a STOP is answered),
        // and an attempt given up on ends on its thread.
        py::object ask = zrt::global("dataset_connector").attr("get_dataset_manifest_url");
        py::cpp_function call([ask, project_id, dataset] { return ask(project_id, dataset); });
        py::object url = co_await zrt::in_worker_thread(call);
        if (!py::isinstance<py::str>(url) || py::len(url) == 0) {
            zrt::raise_new(py::handle(PyExc_ValueError),
                           py::str("the platform answered {!r} instead of a manifest URL").attr("format")(url));
        }
        co_return url;
    };
    py::str message = py::str("couldn't get the manifest of the {} dataset from the platform after {} "
                              "attempts")
                          .attr("format")(dataset, tries);
    py::object attempts = bounded_attempts(attempt, tries, "manifest creation error. Trying again...", message)
                              .to_python();
    py::object url = co_await attempts;
    co_return url;
}

zrt::Coro download_manifest(py::object dataset, py::object url, py::object path, long long tries) {
    zrt::global("log").attr("info")(py::str("downloading {} dataset manifest:").attr("format")(dataset));
    auto attempt = [url, path] {
        return zrt::global("http").attr("download_file_from_url")(url, path, py::arg("resume") = false);
    };
    py::str message = py::str("couldn't download the manifest of the {} dataset after {} attempts")
                          .attr("format")(dataset, tries);
    py::object attempts =
        bounded_attempts(attempt, tries, "dataset manifest download error. Trying again...", message)
            .to_python();
    co_await attempts;
    co_return py::none();
}

// One sync of the dataset folder with a manifest: what its steps share.
struct Sync {
    explicit Sync(py::object dataset_path) : folders(std::move(dataset_path)) {}

    py::dict files;             // the new manifest's
    py::dict previous;          // what the folder held before (previous_entries)
    std::vector<Entry> entries; // the new manifest's names, read
    Folders folders;
    LoopSlices slices{pull_slice};
    long long new_files = 0;
    long long deleted_files = 0;
    long long modified_files = 0;
    // Names whose folders lead out of the dataset folder: nothing is written
    // for them, and the pull fails once the others are in.
    std::vector<py::object> outside;
};

// Reads every name of the new manifest; a name that is refused, or an entry
// with no URL to fetch, fails the pull before any file is touched.
zrt::Coro read_entries(Sync &sync) {
    sync.entries.reserve(py::len(sync.files));
    std::vector<py::object> refused;
    std::vector<py::object> without_url;
    for (auto [key, value] : sync.files) {
        if (sync.slices.due()) {
            py::object pause = sync.slices.pause();
            co_await pause;
        }
        Entry entry;
        std::string why;
        if (!read_name(key, entry, why)) {
            refused.push_back(py::reinterpret_borrow<py::object>(key));
            continue;
        }
        if (!has_download_url(value)) {
            without_url.push_back(py::reinterpret_borrow<py::object>(key));
        }
        sync.entries.push_back(std::move(entry));
    }
    if (!refused.empty()) {
        zrt::raise_new(py::handle(PyExc_ValueError),
                       "the manifest names files outside the dataset folder or in place of its "
                       "own files: " + quoted_list(refused));
    }
    if (!without_url.empty()) {
        zrt::raise_new(py::handle(PyExc_ValueError),
                       "the manifest gives no HTTP(S) URL for the files " + quoted_list(without_url));
    }
    co_return py::none();
}

// Removes the files that the folder held and the new manifest no longer names.
zrt::Coro remove_dropped(Sync &sync) {
    py::object ops = io_operations();
    for (auto [key, entry] : sync.previous) {
        if (sync.slices.due()) {
            py::object pause = sync.slices.pause();
            co_await pause;
        }
        Entry old;
        std::string why;
        if (sync.files.contains(key) || !read_name(key, old, why)) {
            continue; // a refused name is never touched
        }
        py::object folder = sync.folders.folder_of(old, false);
        if (folder.is_none()) {
            continue;
        }
        py::object path = sync.folders.path_of(old, folder);
        if (something_at(path)) {
            ops.attr("remove_file")(path);
            ++sync.deleted_files;
        }
    }
    co_return py::none();
}

// Schedules the download of every file that is new or whose etag changed,
// in manifest order, each once a slot is free.
zrt::Coro schedule_downloads(const PullRequest &request, Sync &sync, py::object pbar, long long limit) {
    py::object ops = io_operations();
    py::str url_key("url");
    py::str etag_key("etag");
    for (const Entry &entry : sync.entries) {
        if (sync.slices.due()) {
            py::object pause = sync.slices.pause();
            co_await pause;
        }
        py::object record = sync.files[entry.key];
        py::object file_url = record[url_key];
        py::object etag = record.attr("get")(etag_key);
        py::object folder = sync.folders.folder_of(entry, true);
        if (folder.is_none()) {
            sync.outside.push_back(entry.key);
            continue;
        }
        bool needs_download = true;
        py::object path;
        if (!sync.previous.contains(entry.key)) {
            ++sync.new_files;
        } else {
            py::object before = sync.previous[entry.key];
            if (trusted(before) && py::object(before[etag_key]).equal(etag)) {
                needs_download = false;
            } else {
                path = sync.folders.path_of(entry, folder);
                if (something_at(path)) {
                    ops.attr("remove_file")(path);
                    ++sync.modified_files;
                }
            }
        }
        if (!needs_download) {
            continue;
        }
        if (!path) {
            path = sync.folders.path_of(entry, folder);
            if (!sync.folders.links_listed(entry)) {
                py::object listing = sync.folders.list_links(folder);
                py::object names = co_await listing;
                sync.folders.take_links(entry, names);
            }
            // Written through, a link would carry the download out of the folder.
            if (sync.folders.is_link(entry)) {
                ops.attr("remove_file")(path);
            }
        }
        co_await take_download_slot(request.installer, limit);
        start_download(request.installer, file_url, path, pbar, etag);
    }
    co_return py::none();
}

// Fails the pull when a file could not be written or fetched, naming each
// file with what stopped it: a refused name, a missing file and wrong bytes
// each want another remedy.
void fail_on_missing_files(const Sync &sync, py::list failed, py::handle pbar, py::handle dataset) {
    if (!sync.outside.empty() || py::len(failed) > 0) {
        pbar.attr("close")();
    }
    if (!sync.outside.empty()) {
        zrt::raise_new(py::handle(PyExc_ValueError),
                       "the manifest names files whose folders lead out of the dataset folder: " +
                           quoted_list(sync.outside));
    }
    if (py::len(failed) == 0) {
        return;
    }
    py::list shown;
    for (py::handle item : failed) {
        if (py::len(shown) == names_shown) {
            break;
        }
        shown.append(py::str("{!r} ({})").attr("format")(item[py::int_(0)], item[py::int_(1)]));
    }
    py::object text = py::str(", ").attr("join")(shown);
    if (py::len(failed) > names_shown) {
        text = text + py::str(" and {} more").attr("format")(py::len(failed) - names_shown);
    }
    py::str message = py::str("couldn't download {} files of the {} dataset: {}")
                          .attr("format")(py::len(failed), dataset, text);
    give_up(failed[0][py::int_(1)], message);
}

// Every file is in: the new manifest becomes the folder's record, and the
// pull says what it changed.
void finish(const PullRequest &request, const Sync &sync, py::handle pulling_path, py::handle pbar,
            py::object start) {
    py::object ops = io_operations();
    py::object dataset_path = request.destination;
    ops.attr("rename_file")(pulling_path, join_paths()(dataset_path, manifest_name));
    py::object old_path = join_paths()(dataset_path, old_manifest_name);
    if (file_exists(old_path)) {
        ops.attr("remove_file")(old_path);
    }

    pbar.attr("update")(py::int_(py::len(sync.files)) - pbar.attr("n"));
    pbar.attr("close")();
    py::str elapsed = elapsed_text(std::move(start));
    print_line();
    zrt::global("log").attr("info")(
        py::str("{} dataset pulled successfully in {}:").attr("format")(request.dataset, elapsed));
    print_line();
    print_line(py::str(std::to_string(sync.new_files) + " new"));
    print_line(py::str(std::to_string(sync.deleted_files) + " deleted"));
    print_line(py::str(std::to_string(sync.modified_files) + " modified"));
    print_line();
}

// A hundred thousand entries take a while to free, too.
zrt::Coro release(Sync &sync) {
    while (!sync.entries.empty()) {
        sync.entries.pop_back();
        if (sync.slices.due()) {
            py::object pause = sync.slices.pause();
            co_await pause;
        }
    }
    for (py::dict *held : {&sync.files, &sync.previous}) {
        while (PyDict_Size(held->ptr()) > 0) {
            held->attr("popitem")();
            if (sync.slices.due()) {
                py::object pause = sync.slices.pause();
                co_await pause;
            }
        }
    }
    co_return py::none();
}

} // namespace

zrt::Coro manifest_way(const PullRequest &request) {
    long long tries = tries_allowed(request.installer);
    long long limit = download_limit(request.installer);
    // For the configuration and the bar; imported while the manifest comes.
    py::object libraries = import_off_loop({"tqdm", "yaml"});

    py::object url = co_await manifest_url(request.project_id, request.dataset, tries);
    py::object previous = co_await previous_entries(request.destination);
    py::object pulling_path = join_paths()(request.destination, pulling_manifest_name);
    co_await download_manifest(request.dataset, url, pulling_path, tries);

    py::object manifest = co_await read_json(pulling_path);
    Sync sync(request.destination);
    sync.previous = previous;
    sync.files = files_of(manifest, pulling_path);
    co_await read_entries(sync);
    if (!libraries.is_none()) {
        co_await libraries;
    }
    zrt::global("create_configuration_file")(manifest, request.dataset, request.destination);

    zrt::global("log").attr("info")(py::str("pulling {} dataset:").attr("format")(request.dataset));
    print_line();
    py::object pbar = zrt::global("tqdm")(py::arg("total") = py::len(sync.files));
    py::object start = zrt::global("time").attr("time")();
    co_await remove_dropped(sync);
    co_await schedule_downloads(request, sync, pbar, limit);

    co_await wait_for_downloads(request.installer);
    fail_on_missing_files(sync, take_failed_downloads(request.installer), pbar, request.dataset);
    finish(request, sync, pulling_path, pbar, start);

    manifest = py::none();
    co_await release(sync);
    co_return py::none();
}

} // namespace zimra_dataset_setup
