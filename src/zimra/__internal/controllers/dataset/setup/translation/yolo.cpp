// The YOLO Darknet and YOLOv8 layouts: per split, a copy of the images and
// one text file of normalised boxes (and keypoints) per labelled image.
//
// A split is listed, then each image is taken in one pass on the worker
// threads (yolo_pass.cpp), without the GIL: its label file read and written as lines, its
// header read for its size, and the image copied with the kernel's copy from
// the descriptor already open. Meanwhile the event loop runs and draws the
// progress bar. Once the pass is done the loop prints the lines about
// skipped images and labels in listing order, runs the reference reading for
// the few images the native reading leaves to it, a slice at a time, and
// raises the first failure in listing order. Nothing per image lives as a
// Python object: memory holds the split's names and a byte per image.
#include "conversion.hpp"
#include "loop_slices.hpp"
#include "skipped.hpp"
#include "yolo_labels.hpp"
#include "yolo_pass.hpp"

#include <zimra_fs/fs.hpp>
#include <zimra_fs/json.hpp>
#include <zimra_runtime/batch.hpp>
#include <zimra_runtime/coro.hpp>
#include <zimra_runtime/errors.hpp>
#include <zimra_runtime/json_nesting.hpp>
#include <zimra_runtime/json_python.hpp>
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/python.hpp>
#include <zimra_runtime/writeback.hpp>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <utility>

#include <sys/stat.h>

namespace zimra_dataset_setup {

namespace {

using namespace yolo;

const char *folder_word(Layout layout) { return layout == Layout::yolov8 ? "yolo_v8" : "yolo_darknet"; }

py::object os_error(int error, const std::string &path) {
    return zrt::import("builtins").attr("OSError")(error, zrt::global("os").attr("strerror")(error),
                                                   zrt::fsdecode(path));
}

std::string strerror_text(int error) { return zrt::global("os").attr("strerror")(error).cast<std::string>(); }

// A failure of the copy of a split's images, with its cause.
[[noreturn]] void raise_copy_failure(py::handle source, py::handle destination, const std::string &native_source,
                                     int error, const std::string &path) {
    py::str where = path == native_source ? py::str("") : py::str("{}: ").attr("format")(zrt::fsdecode(path));
    zrt::raise_with_context(zrt::global("io_exceptions").attr("FolderCopyError"), os_error(error, path),
                            py::str("couldn't copy folder from {} to {}: {}{}")
                                .attr("format")(source, destination, where, strerror_text(error)));
}

[[noreturn]] void raise_failure(const Failure &failure, py::handle source_images, py::handle target_images,
                                const std::string &native_source_images) {
    py::object exceptions = zrt::global("io_exceptions");
    py::object cause = os_error(failure.error, failure.path);
    switch (failure.kind) {
    case Failure::label_read:
        zrt::raise_with_context(exceptions.attr("JSONFileParseError"), cause,
                                py::str("couldn't read json data from {}: {}")
                                    .attr("format")(zrt::fsdecode(failure.path), strerror_text(failure.error)));
    case Failure::label_write:
        zrt::raise_with_context(exceptions.attr("TXTFileCreationError"), cause,
                                py::str("couldn't save txt data to {}: {}")
                                    .attr("format")(zrt::fsdecode(failure.path), strerror_text(failure.error)));
    default:
        raise_copy_failure(source_images, target_images, native_source_images, failure.error, failure.path);
    }
}

// Runs `work` alone on the workers, as zrt::run_alone does, and tells it
// when a cancellation of the await has stopped it: reading a large dataset's
// manifest or listing one of its splits takes a good part of a second each,
// which a cancelled translation does not wait for.
using StoppableJob = std::function<void(const std::function<bool()> &stopped)>;
zrt::Coro run_stoppable(std::shared_ptr<zrt::BatchPool> pool, StoppableJob work) {
    std::shared_ptr<zrt::Batch> batch;
    std::function<bool()> stopped = [&batch] { return batch->stopped(); };
    batch = std::make_shared<zrt::Batch>(1, [&](std::size_t) { work(stopped); });
    zrt::Coro running = zrt::run_batch(std::move(pool), batch, nullptr);
    co_await std::move(running);
    co_return py::none();
}

// The manifest as far as the layouts need it: its class list, read off the
// loop a block at a time; Python's reader takes a manifest the reading
// can't, and names what is wrong with it.
zrt::Coro read_manifest(const Conversion &c, std::shared_ptr<zrt::BatchPool> pool) {
    py::object manifest_path = zrt::global("system").attr("join_paths")(c.source, "manifest.json");
    std::string native_manifest = zfs::join_native(c.native_source, "manifest.json");
    zfs::JsonMember scanned;
    zrt::Coro scanning = run_stoppable(std::move(pool), [&](const std::function<bool()> &stopped) {
        scanned = zfs::read_top_member(native_manifest, "classes", zrt::json_nesting_limit, stopped);
    });
    co_await std::move(scanning);
    if (scanned.error != 0) {
        zrt::raise_with_context(zrt::global("io_exceptions").attr("JSONFileParseError"),
                                os_error(scanned.error, native_manifest),
                                py::str("couldn't read json data from {}: {}")
                                    .attr("format")(manifest_path, strerror_text(scanned.error)));
    }
    if (scanned.found) {
        try {
            co_return py::dict(py::arg("classes") = zrt::JsonToPython().value(scanned.value.root()));
        } catch (py::error_already_set &err) {
            // An integer past the interpreter's limit on digits: Python's
            // reader names it.
            if (!err.matches(PyExc_ValueError)) {
                throw;
            }
        }
    }
    co_return zrt::global("io_operations").attr("get_json_data_from_file")(manifest_path);
}

// The splits of one conversion. A split's output folders take one new name
// at a time (the kernel locks a folder while it adds one), so the pass of one
// split is bound by its two folders, whatever the number of workers. The
// later splits' passes therefore start along with the first one's: their
// folders made, their images listed, their lines and failures kept for their
// turns, which go on exactly as if their passes had only begun then. A
// failure or a cancellation ends the passes under way; the staging folder
// they wrote into never becomes the output.
struct Splits {
    static constexpr const char *names[] = {"train", "test", "valid"};
    static constexpr std::size_t count = std::size(names);

    Splits(const Conversion &conversion, ConverterStart &start, const ClassNumbering &numbering,
           const zfs::Confinement &confinement)
        : c(conversion), pool(start.pool), pacer(start.pacer.get()), numbering(numbering), confinement(confinement),
          libraries(std::exchange(start.libraries, py::none())) {}
    Splits(const Splits &) = delete;
    Splits &operator=(const Splits &) = delete;
    // However the conversion ends, every pass still under way is stopped
    // before any of them is waited for: they wind down together.
    ~Splits() {
        for (const auto &work : works) {
            if (work && work->batch) {
                work->batch->stop();
            }
        }
    }

    std::unique_ptr<SplitWork> work_for(const char *split_name) const {
        auto w = std::make_unique<SplitWork>();
        w->layout = c.layout;
        w->numbering = &numbering;
        w->confinement = &confinement;
        py::object source_split = join_paths(c.source, split_name);
        py::object target_split = join_paths(c.target, split_name);
        w->images = to_native_path(join_paths(source_split, "images"));
        w->labels = to_native_path(join_paths(source_split, "labels"));
        w->target_split = to_native_path(target_split);
        w->target_images = to_native_path(join_paths(target_split, "images"));
        w->target_labels = to_native_path(join_paths(target_split, "labels"));
        return w;
    }

    const Conversion &c;
    std::shared_ptr<zrt::BatchPool> pool;
    zrt::WritebackPacer *pacer;
    const ClassNumbering &numbering;
    const zfs::Confinement &confinement;
    py::object join_paths = zrt::global("system").attr("join_paths");
    // The bars' and the configuration's libraries, imported while the first
    // split is read and converted: None once the first bar has them.
    py::object libraries;
    std::unique_ptr<SplitWork> works[count];
    // The keypoints of the first label of the last labelled image, in the
    // last split that has one: they shape the YOLOv8 configuration.
    long keypoints = -1;
    bool labelled = false;
};

// A split's folders as messages show them.
struct SplitTexts {
    py::object source_images, target_images, source_labels, target_labels;
};

// The line that starts a step of a split's turn, in the caller's form: the
// split ("{split}"), the layout's folder word ("{folder}") and, in a
// session's, the dataset ("{dataset}").
void say_split_step(const Conversion &c, const char *cli_line, const char *session_line, const char *split_name) {
    py::object line = c.from_cli ? py::str(cli_line).attr("format")(py::arg("split") = split_name,
                                                                       py::arg("folder") = folder_word(c.layout))
                                 : py::str(session_line).attr("format")(py::arg("dataset") = c.dataset,
                                                                         py::arg("split") = split_name,
                                                                         py::arg("folder") = folder_word(c.layout));
    zrt::global("log").attr("info")(line);
}

// The split's turn up to its pass: its images folder there, its pass's
// folders opened and its images listed (done already when it was prepared
// ahead), and why not when they can't be.
zrt::Coro prepare_turn(Splits &splits, SplitWork &w, const SplitTexts &texts) {
    struct stat status {};
    int missing = ::stat(w.images.c_str(), &status) != 0 ? errno : S_ISDIR(status.st_mode) ? 0 : ENOTDIR;
    if (missing != 0) {
        raise_copy_failure(texts.source_images, texts.target_images, w.images, missing, w.images);
    }
    zrt::global("io_operations").attr("create_folder_if_it_doesnt_exist")(texts.target_labels);
    if (!w.prepared) {
        zrt::Coro preparing = run_stoppable(splits.pool, [&w](const std::function<bool()> &stopped) {
            w.prepare_error = prepare_split(w, w.prepare_path, stopped);
            w.prepared = true;
        });
        co_await std::move(preparing);
    }
    if (int error = w.prepare_error) {
        const std::string &failed_path = w.prepare_path;
        if (failed_path == w.target_images) {
            raise_copy_failure(texts.source_images, texts.target_images, w.images, error, failed_path);
        }
        const char *what = failed_path == w.target_labels ? "couldn't write into the folder {}: {}"
                                                           : "couldn't read the folder {}: {}";
        raise_worded_os_error(error,
                              py::str(what).attr("format")(zrt::fsdecode(failed_path), strerror_text(error)));
    }
    co_return py::none();
}

// Starts the split's pass and, on the first split's turn, the later splits'
// passes along with it.
zrt::Coro start_passes(Splits &splits, std::size_t split) {
    SplitWork &w = *splits.works[split];
    if (!w.batch) {
        start_pass(w, splits.pool, splits.pacer);
    }
    if (split != 0) {
        co_return py::none();
    }
    std::vector<SplitWork *> later;
    for (std::size_t next = split + 1; next < Splits::count; ++next) {
        splits.works[next] = splits.work_for(Splits::names[next]);
        later.push_back(splits.works[next].get());
    }
    zrt::Coro preparing = run_stoppable(splits.pool, [&later](const std::function<bool()> &stopped) {
        for (SplitWork *next : later) {
            prepare_ahead(*next, stopped);
        }
    });
    co_await std::move(preparing);
    for (SplitWork *next : later) {
        if (next->prepared && next->prepare_error == 0) {
            start_pass(*next, splits.pool, splits.pacer);
        }
    }
    co_return py::none();
}

// The loop's share of a split after its pass: notices in listing order, the
// reference reading of deferred images, the first failure raised. Runs in
// slices, giving the loop back between them.
struct Settled {
    std::vector<std::size_t> to_copy; // deferred images to copy now
    std::size_t latest = no_index;
    long latest_keypoints = -1;
};

zrt::Coro settle_split(Splits &splits, SplitWork &w, const SplitTexts &texts, Settled &settled) {
    py::object log = zrt::global("log");
    for (const std::string &name : w.not_text) {
        log.attr("error")(zrt::fsdecode(not_utf8(zfs::join_native(w.images, name))));
    }
    // Settled in listing order, up to the first failure.
    std::sort(w.deferred.begin(), w.deferred.end());
    settled.latest = w.latest;
    settled.latest_keypoints = w.latest_keypoints;
    auto next_notice = w.notices.begin();
    auto next_deferred = w.deferred.begin();
    LoopSlices slices(converter_slice);
    for (;;) {
        std::size_t at_notice = next_notice == w.notices.end() ? no_index : next_notice->first;
        std::size_t at_deferred = next_deferred == w.deferred.end() ? no_index : *next_deferred;
        std::size_t i = std::min(at_notice, at_deferred);
        if (i == no_index || i > w.failure.index) {
            break;
        }
        if (slices.due()) {
            py::object pause = slices.pause();
            co_await pause;
        }
        if (i == at_notice) {
            for (const std::string &line : next_notice->second) {
                log.attr("error")(zrt::fsdecode(line));
            }
            ++next_notice;
        }
        if (i != at_deferred) {
            continue;
        }
        ++next_deferred;
        py::object name = zrt::fsdecode(w.listing.name(i));
        ReferenceLines found = reference_lines(splits.numbering, texts.source_images, texts.source_labels, name);
        for (py::handle line : found.notices) {
            log.attr("error")(line);
        }
        if (found.left_out) {
            continue;
        }
        if (!found.text.is_none() && !w.later_twin[i]) {
            std::string text_name = std::string(zfs::splitext_stem(w.listing.name(i))) + ".txt";
            std::string text = py::str(found.text).attr("encode")("utf-8").cast<std::string>();
            if (int write_error = zfs::write_file_at(w.target_labels_fd.get(), text_name.c_str(), text)) {
                std::string label_path = zfs::join_native(w.target_labels, text_name);
                raise_failure(Failure{Failure::label_write, i, write_error, label_path}, texts.source_images,
                              texts.target_images, w.images);
            }
            w.pacer->count(1);
        }
        if (found.keypoints >= 0 && (settled.latest == no_index || i > settled.latest)) {
            settled.latest = i;
            settled.latest_keypoints = found.keypoints;
        }
        settled.to_copy.push_back(i);
    }
    if (w.failure.kind != Failure::none) {
        raise_failure(w.failure, texts.source_images, texts.target_images, w.images);
    }
    co_return py::none();
}

// The images the reference reading took, and the folder's own mode and
// times once everything is in it.
zrt::Coro copy_settled_images(Splits &splits, SplitWork &w, const SplitTexts &texts, const Settled &settled) {
    w.notices.clear();
    w.batch = std::make_shared<zrt::Batch>(settled.to_copy.size(), [&w, &settled](std::size_t k) {
        copy_settled(w, settled.to_copy[k]);
        w.pacer->keep_pace(*w.batch);
    });
    zrt::Coro copying = zrt::run_batch(splits.pool, w.batch, nullptr);
    co_await std::move(copying);
    for (const auto &[i, lines] : w.notices) {
        for (const std::string &line : lines) {
            zrt::global("log").attr("error")(zrt::fsdecode(line));
        }
    }
    if (w.failure.kind != Failure::none) {
        raise_failure(w.failure, texts.source_images, texts.target_images, w.images);
    }
    if (auto failed = zfs::copy_folder_status(w.images, w.target_images)) {
        raise_copy_failure(texts.source_images, texts.target_images, w.images, failed->error, failed->path);
    }
    co_return py::none();
}

// One split's turn, from its folders to its last image.
zrt::Coro convert_split(Splits &splits, std::size_t split) {
    const Conversion &c = splits.c;
    const char *split_name = Splits::names[split];
    py::object source_split = splits.join_paths(c.source, split_name);
    py::object target_split = splits.join_paths(c.target, split_name);
    zrt::global("io_operations").attr("create_folder_if_it_doesnt_exist")(target_split);
    say_split_step(c, "copying dataset {split} images to {folder} folder...",
                   "copying {dataset} dataset {split} images to {folder} folder...", split_name);
    SplitTexts texts{splits.join_paths(source_split, "images"), splits.join_paths(target_split, "images"),
                     splits.join_paths(source_split, "labels"), splits.join_paths(target_split, "labels")};
    if (!splits.works[split]) {
        splits.works[split] = splits.work_for(split_name);
    }
    SplitWork &w = *splits.works[split];
    co_await prepare_turn(splits, w, texts);

    say_split_step(c, "translating dataset {split} labels:", "translating {dataset} dataset {split} labels:",
                   split_name);
    py::print(py::arg("flush") = true);
    co_await start_passes(splits, split);
    py::object bar = co_await run_with_bar(nullptr, w.batch, std::exchange(splits.libraries, py::none()),
                                           w.listing.size(), w.done);
    bar.attr("close")();
    py::print(py::arg("flush") = true);

    Settled settled;
    co_await settle_split(splits, w, texts, settled);
    co_await copy_settled_images(splits, w, texts, settled);
    if (settled.latest != no_index && c.layout == Layout::yolov8) {
        splits.keypoints = settled.latest_keypoints;
        splits.labelled = true;
    }
    splits.works[split].reset();
    co_return py::none();
}

// The layout's configuration file. The file system's own errors (a full
// disk) come with no path, often from the close: named here as the other
// files' are.
void write_configuration(const Conversion &c, py::handle manifest, const Splits &splits) {
    auto configuring = [&](auto write) {
        try {
            write();
        } catch (py::error_already_set &err) {
            if (!err.matches(PyExc_OSError)) {
                throw;
            }
            py::object cause = zrt::exception_of(err);
            zrt::raise_with_context(zrt::global("io_exceptions").attr("YAMLFileCreationError"), cause,
                                    py::str("couldn't save yaml data to {}: {}")
                                        .attr("format")(splits.join_paths(c.target, "configuration.yaml"),
                                                        cause.attr("strerror")));
        }
    };
    const py::object &name = c.configuration_name;
    if (c.layout == Layout::yolo_darknet) {
        configuring([&] { zrt::global("create_configuration_file")(manifest, name, c.target); });
        return;
    }
    // With no labelled image the keypoint shape is that of zero keypoints: a
    // valid configuration for boxes alone.
    py::list kpt_shape;
    py::list flip_idx;
    long shape = splits.labelled ? splits.keypoints : 0;
    kpt_shape.append(py::int_(shape));
    kpt_shape.append(py::int_(3));
    for (long i = 0; i < shape; ++i) {
        flip_idx.append(py::int_(i));
    }
    configuring([&] {
        zrt::global("create_yolov8_configuration_file")(manifest, name, c.target, kpt_shape, flip_idx);
    });
}

} // namespace

zrt::Coro convert_to_yolo(Conversion c) {
    // The bars' and the configuration's libraries are imported while the
    // first split is read and converted.
    ConverterStart start =
        start_converter(c, {"asyncio", "system", "io_operations", "io_info", "log"}, {"tqdm", "yaml"});
    py::object manifest = co_await read_manifest(c, start.pool);
    ClassNumbering numbering = number_classes(c.layout, manifest[py::str("classes")]);
    zfs::Confinement confinement(c.native_source);
    Splits splits(c, start, numbering, confinement);
    for (std::size_t split = 0; split < Splits::count; ++split) {
        co_await convert_split(splits, split);
    }
    write_configuration(c, manifest, splits);
    co_return py::none();
}

} // namespace zimra_dataset_setup
