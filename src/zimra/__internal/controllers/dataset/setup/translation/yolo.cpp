// The YOLO Darknet and YOLOv8 layouts: per split, a copy of the images and
// one text file of normalised boxes (and keypoints) per labelled image.
//
// A split is listed, then each image is taken in one pass on the worker
// threads, without the GIL: its label file read and written as lines, its
// header read for its size, and the image copied with the kernel's copy from
// the descriptor already open. Meanwhile the event loop runs and draws the
// progress bar. Once the pass is done the loop prints the lines about
// skipped images and labels in listing order, runs the reference reading for
// the few images the native reading leaves to it, a slice at a time, and
// raises the first failure in listing order. Nothing per image lives as a
// Python object: memory holds the split's names and a byte per image.
#include "conversion.hpp"
#include "image_headers.hpp"
#include "manifest.hpp"
#include "skipped.hpp"
#include "yolo_labels.hpp"

#include <zimra_fs/fs.hpp>
#include <zimra_runtime/batch.hpp>
#include <zimra_runtime/writeback.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zimra_dataset_setup {

namespace {

constexpr std::size_t no_index = std::numeric_limits<std::size_t>::max();

const char *folder_word(Layout layout) { return layout == Layout::yolov8 ? "yolo_v8" : "yolo_darknet"; }

// The first failure of a split's pass, in listing order.
struct Failure {
    enum Kind { none, label_read, label_write, copy } kind = none;
    std::size_t index = no_index;
    int error = 0;
    std::string path;
};

// An image of the split as found: what it is, and when it is a file, its
// open descriptor.
struct Image {
    zfs::EntryKind kind = zfs::EntryKind::missing;
    zfs::Fd fd;
    struct stat status {};
    int error = ENOENT; // why a missing image is missing
    bool outside = false; // a link out of the input: left alone
    // A small file is read whole, once: its header and its copy both come
    // from the one read.
    std::string content;
    bool read_whole = false;

    void read_small() {
        if (read_whole || kind != zfs::EntryKind::file || status.st_size < 0 ||
            static_cast<std::size_t>(status.st_size) > zfs::read_whole_up_to) {
            return;
        }
        read_whole = true;
        content.resize(static_cast<std::size_t>(status.st_size));
        std::size_t got = 0;
        while (got < content.size()) {
            ssize_t count = ::pread(fd.get(), content.data() + got, content.size() - got, static_cast<off_t>(got));
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                break;
            }
            got += static_cast<std::size_t>(count);
        }
        content.resize(got); // short: the copy reads it again and says why
    }

    // Its first bytes, which tell its kind; nothing when they can't be read.
    std::optional<std::string> head() const {
        if (read_whole) {
            return content.substr(0, 16);
        }
        std::string start(16, '\0');
        ssize_t got;
        do {
            got = ::pread(fd.get(), start.data(), start.size(), 0);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            return std::nullopt;
        }
        start.resize(static_cast<std::size_t>(got));
        return start;
    }
};

// One split's pass: what the workers read, and what they leave for the loop.
// Its pass may start before the split's turn (see convert_to_yolo): however
// the conversion ends, no job of the split's batch outlives it.
struct SplitWork {
    SplitWork() = default;
    SplitWork(const SplitWork &) = delete;
    SplitWork &operator=(const SplitWork &) = delete;
    ~SplitWork() {
        if (batch) {
            batch->stop();
            batch->wait();
        }
    }

    Layout layout = Layout::yolov8;
    const ClassNumbering *numbering = nullptr;
    const zfs::Confinement *confinement = nullptr;
    std::string images, labels, target_split, target_images, target_labels;
    // What preparing the split found (prepare_split): 0, or the errno with
    // the folder it concerns.
    bool prepared = false;
    int prepare_error = 0;
    std::string prepare_path;
    zfs::Fd images_fd, labels_fd, target_images_fd, target_labels_fd;
    std::unique_ptr<zfs::CopyTarget> copy_target;
    bool has_labels = false;
    zfs::Listing listing;
    std::vector<std::string> not_text; // names left out of the listing
    std::vector<bool> later_twin;
    std::shared_ptr<zrt::Batch> batch;
    zrt::WritebackPacer *pacer = nullptr;
    std::atomic<std::size_t> done{0};

    std::mutex mutex;
    std::map<std::size_t, std::vector<std::string>> notices;
    std::vector<std::size_t> deferred;
    Failure failure;
    // The last image in listing order with a non-empty label list: its
    // first label's keypoints shape the YOLOv8 configuration.
    std::size_t latest = no_index;
    long latest_keypoints = -1;

    std::string image_path(std::size_t i) const { return zfs::join_native(images, listing.name(i)); }
    bool stopped() const { return batch->stopped(); }

    void notice(std::size_t i, std::string line) {
        std::lock_guard lock(mutex);
        notices[i].push_back(std::move(line));
    }
    void fail(std::size_t i, Failure::Kind kind, int error, std::string path) {
        {
            std::lock_guard lock(mutex);
            if (i >= failure.index) {
                return;
            }
            failure = Failure{kind, i, error, std::move(path)};
        }
        // Images before this one may still hold an earlier fault.
        batch->skip_from(i + 1);
    }
    void defer(std::size_t i) {
        std::lock_guard lock(mutex);
        deferred.push_back(i);
    }
    void labelled(std::size_t i, long keypoints) {
        std::lock_guard lock(mutex);
        if (latest == no_index || i > latest) {
            latest = i;
            latest_keypoints = keypoints;
        }
    }
};

// Opens the image without waiting on anything that is not a file: a pipe
// named like an image must not hold the translation. A link that leads out
// of the input is not followed at all.
Image open_image(SplitWork &w, std::size_t i) {
    Image image;
    const char *name = w.listing.c_name(i);
    unsigned char type = w.listing.type(i);
    auto open_file = [&](int flags) {
        image.fd.reset(::openat(w.images_fd.get(), name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | flags));
        if (!image.fd.valid() || ::fstat(image.fd.get(), &image.status) != 0) {
            image.error = errno;
            image.fd.reset();
            image.kind = zfs::EntryKind::missing;
            return false;
        }
        image.kind = zfs::kind_of(image.status);
        return true;
    };
    if (type == DT_UNKNOWN) {
        struct stat status {};
        if (::fstatat(w.images_fd.get(), name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            image.error = errno;
            return image;
        }
        type = S_ISLNK(status.st_mode) ? DT_LNK : S_ISDIR(status.st_mode) ? DT_DIR : S_ISREG(status.st_mode) ? DT_REG : DT_FIFO;
    }
    if (type == DT_DIR) {
        image.kind = zfs::EntryKind::folder;
        return image;
    }
    if (type == DT_REG) {
        if (open_file(O_NOFOLLOW) || image.error != ELOOP) {
            return image;
        }
        type = DT_LNK; // replaced by a link since the listing
    }
    if (type != DT_LNK) {
        image.kind = zfs::EntryKind::other;
        return image;
    }
    if (w.confinement->leads_outside(w.image_path(i))) {
        image.outside = true;
        return image;
    }
    struct stat target {};
    if (::fstatat(w.images_fd.get(), name, &target, 0) != 0) {
        image.error = errno;
        return image;
    }
    image.kind = zfs::kind_of(target);
    if (image.kind == zfs::EntryKind::file) {
        open_file(0);
    }
    return image;
}

// Copies the image into the output's images folder.
void copy_image(SplitWork &w, std::size_t i, Image &image) {
    const char *name = w.listing.c_name(i);
    std::string to = zfs::join_native(w.target_images, name);
    auto stopped = [&w] { return w.stopped(); };
    std::optional<zfs::Failure> failed;
    if (image.kind == zfs::EntryKind::file) {
        image.read_small();
        failed = zfs::copy_file_into(image.fd.get(), image.status, image.content, w.image_path(i), *w.copy_target,
                                     name, to, stopped);
    } else if (image.kind == zfs::EntryKind::folder) {
        zfs::TreeCopy how;
        how.confinement = w.confinement;
        how.stopped = stopped;
        // What the folder holds that no layout can take is skipped, as at the
        // split's top; a failed step fails the translation.
        how.left_out = [&](zfs::LeftOut why, const std::string &from, const std::string &inner_to, int) {
            if (why == zfs::LeftOut::failed) {
                return false;
            }
            w.notice(i, left_out_of_copy(why, from, inner_to));
            return true;
        };
        failed = zfs::copy_tree(w.image_path(i), to, how);
    } else {
        failed = zfs::Failure{image.error, w.image_path(i)};
    }
    if (failed && !(failed->error == ECANCELED && w.stopped())) {
        w.fail(i, Failure::copy, failed->error, failed->path);
    }
    w.pacer->count(1);
}

// The label file of the image: its text when there is one to read.
enum class LabelFile { none, read, failed };

LabelFile read_label(SplitWork &w, std::size_t i, const std::string &label_name, std::string &content) {
    if (!w.has_labels) {
        return LabelFile::none;
    }
    auto label_path = [&] { return zfs::join_native(w.labels, label_name); };
    zfs::Fd label(::openat(w.labels_fd.get(), label_name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    int error = label.valid() ? 0 : errno;
    if (error == ELOOP) {
        if (w.confinement->leads_outside(label_path())) {
            w.notice(i, label_path() + " leads outside the input folder: skipped");
            return LabelFile::none;
        }
        label.reset(::openat(w.labels_fd.get(), label_name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        error = label.valid() ? 0 : errno;
    }
    if (error != 0) {
        // Nothing there (a broken link included) is no label; anything else
        // is a label that can't be read.
        if (error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG || error == ELOOP) {
            return LabelFile::none;
        }
        w.fail(i, Failure::label_read, error, label_path());
        return LabelFile::failed;
    }
    struct stat status {};
    if (::fstat(label.get(), &status) != 0) {
        w.fail(i, Failure::label_read, errno, label_path());
        return LabelFile::failed;
    }
    zfs::EntryKind kind = zfs::kind_of(status);
    if (kind == zfs::EntryKind::folder) {
        return LabelFile::none;
    }
    if (kind != zfs::EntryKind::file) {
        w.notice(i, neither_file_nor_folder(label_path()));
        return LabelFile::none;
    }
    if (int read_error = zfs::read_open_file(label.get(), status, content)) {
        w.fail(i, Failure::label_read, read_error, label_path());
        return LabelFile::failed;
    }
    return LabelFile::read;
}

// One image of the split, on a worker.
void convert_entry(SplitWork &w, std::size_t i) {
    struct Count {
        SplitWork &w;
        ~Count() { w.done.fetch_add(1, std::memory_order_relaxed); }
    } count{w};

    Image image = open_image(w, i);
    if (image.outside) {
        w.notice(i, w.image_path(i) + " leads outside the input folder: skipped");
        return;
    }
    if (image.kind == zfs::EntryKind::other) {
        w.notice(i, neither_file_nor_folder(w.image_path(i)));
        return;
    }
    std::string_view stem = zfs::splitext_stem(w.listing.name(i));
    std::string content;
    switch (read_label(w, i, std::string(stem) + ".json", content)) {
    case LabelFile::failed:
        return;
    case LabelFile::none:
        copy_image(w, i, image);
        return;
    case LabelFile::read:
        break;
    }
    // A byte-order mark is no JSON to Python; NaN and the like are JSON to
    // Python alone: the reference reading decides.
    LabelJson document;
    if (!document.parse(content) || !document.root().is_array()) {
        w.defer(i);
        return;
    }
    LabelJson::Value labels = document.root();
    if (labels.size() != 0) {
        ImageSize size;
        if (image.kind == zfs::EntryKind::file) {
            image.read_small();
            size = image_size_of(image.fd.get(), image.content);
        }
        if (size.kind == ImageSize::other) {
            w.defer(i);
            return;
        }
        if (size.kind == ImageSize::unknown || size.width <= 0 || size.height <= 0) {
            bool missing = image.kind == zfs::EntryKind::missing;
            w.notice(i, unknown_size(w.image_path(i), missing ? image.error : 0,
                                     missing ? std::nullopt : image.head()));
            return;
        }
        LabelLines lines;
        if (!native_lines(*w.numbering, labels, static_cast<double>(size.width), static_cast<double>(size.height),
                          zfs::join_native(w.labels, std::string(stem) + ".json"), lines)) {
            w.defer(i);
            return;
        }
        for (std::string &line : lines.notices) {
            w.notice(i, std::move(line));
        }
        if (!lines.text.empty() && !w.later_twin[i]) {
            std::string text_name = std::string(stem) + ".txt";
            if (int error = zfs::write_file_at(w.target_labels_fd.get(), text_name.c_str(), lines.text)) {
                w.fail(i, Failure::label_write, error, zfs::join_native(w.target_labels, text_name));
                return;
            }
            w.pacer->count(1);
        }
        w.labelled(i, lines.keypoints);
    }
    copy_image(w, i, image);
}

py::object text_of(const std::string &native) { return zrt::global("os").attr("fsdecode")(py::bytes(native)); }

py::object os_error(int error, const std::string &path) {
    return zrt::import("builtins").attr("OSError")(error, zrt::global("os").attr("strerror")(error), text_of(path));
}

std::string strerror_text(int error) { return zrt::global("os").attr("strerror")(error).cast<std::string>(); }

// A failure of the copy of a split's images, with its cause.
[[noreturn]] void raise_copy_failure(py::handle source, py::handle destination, const std::string &native_source,
                                     int error, const std::string &path) {
    py::str where = path == native_source ? py::str("") : py::str("{}: ").attr("format")(text_of(path));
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
                                    .attr("format")(text_of(failure.path), strerror_text(failure.error)));
    case Failure::label_write:
        zrt::raise_with_context(exceptions.attr("TXTFileCreationError"), cause,
                                py::str("couldn't save txt data to {}: {}")
                                    .attr("format")(text_of(failure.path), strerror_text(failure.error)));
    default:
        raise_copy_failure(source_images, target_images, native_source_images, failure.error, failure.path);
    }
}

// Opens what the split's pass works in, lists its images and creates the
// output's images folder; 0, or the errno with `path` naming the folder
// (ECANCELED once `stopped()`).
int prepare_split(SplitWork &w, std::string &path, const std::function<bool()> &stopped) {
    auto open_folder = [](const std::string &folder, zfs::Fd &fd) {
        fd.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return fd.valid() ? 0 : errno;
    };
    path = w.images;
    if (int error = open_folder(w.images, w.images_fd)) {
        return error;
    }
    if (int error = zfs::list_folder(w.images, w.listing, w.not_text, stopped)) {
        return error;
    }
    // A split without a labels folder is valid: its images are unlabelled.
    // One that is there must be readable.
    path = w.labels;
    int labels_error = open_folder(w.labels, w.labels_fd);
    if (labels_error == ENOENT || labels_error == ENOTDIR) {
        w.has_labels = false;
    } else if (labels_error != 0) {
        return labels_error;
    } else {
        w.has_labels = true;
        if (::faccessat(w.labels_fd.get(), ".", R_OK | X_OK, AT_EACCESS) != 0) {
            return errno;
        }
    }
    w.later_twin = zfs::later_twins(w.listing);
    path = w.target_labels;
    if (int error = open_folder(w.target_labels, w.target_labels_fd)) {
        return error;
    }
    path = w.target_images;
    if (::mkdir(w.target_images.c_str(), 0777) != 0) {
        return errno;
    }
    if (int error = open_folder(w.target_images, w.target_images_fd)) {
        return error;
    }
    w.copy_target = std::make_unique<zfs::CopyTarget>(w.target_images_fd.get());
    return 0;
}

// Prepares a split ahead of its turn: its output folders made (those the
// turn makes anyway, and finds there), then as prepare_split. A folder that
// can't be made leaves the split unprepared: its turn makes it as ever and
// says why it can't. So does a preparation cut short.
void prepare_ahead(SplitWork &w, const std::function<bool()> &stopped) {
    for (const std::string *folder : {&w.target_split, &w.target_labels}) {
        if (::mkdir(folder->c_str(), 0777) != 0 && errno != EEXIST) {
            return;
        }
    }
    w.prepare_error = prepare_split(w, w.prepare_path, stopped);
    w.prepared = w.prepare_error != ECANCELED;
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

// Starts the split's pass on the workers; the loop follows it later.
void start_pass(SplitWork &w, const std::shared_ptr<zrt::BatchPool> &pool, zrt::WritebackPacer *pacer) {
    w.pacer = pacer;
    w.batch = std::make_shared<zrt::Batch>(w.listing.size(), [&w](std::size_t i) {
        convert_entry(w, i);
        w.pacer->keep_pace(*w.batch);
    });
    pool->start(w.batch);
}

// The loop's share of a split after its pass: notices in listing order, the
// reference reading of deferred images, the first failure raised. Runs in
// slices, giving the loop back between them.
struct Settled {
    std::vector<std::size_t> to_copy; // deferred images to copy now
    std::size_t latest = no_index;
    long latest_keypoints = -1;
};

} // namespace

zrt::Coro convert_to_yolo(Conversion c) {
    using clock = std::chrono::steady_clock;
    constexpr auto slice = std::chrono::milliseconds(10);
    py::object asyncio = zrt::global("asyncio");
    py::object system = zrt::global("system");
    py::object join_paths = system.attr("join_paths");
    py::object io_operations = zrt::global("io_operations");
    py::object io_info = zrt::global("io_info");
    py::object log = zrt::global("log");
    const Layout layout = c.layout;

    // The whole executor: copying with twice as many threads as processors
    // was no faster here.
    auto pacer = zrt::WritebackPacer::for_file_system_of(c.native_target); // outlives the batches' jobs
    auto pool = std::make_shared<zrt::BatchPool>(zrt::usable_cpus());
    // For the bars and the configuration; imported while the first split is
    // read and converted.
    py::object libraries = import_off_loop({"tqdm", "yaml"});

    // The manifest: its class list alone, read off the loop.
    py::object manifest_path = join_paths(c.source, "manifest.json");
    std::string native_manifest = zfs::join_native(c.native_source, "manifest.json");
    ManifestClasses scanned;
    zrt::Coro scanning = run_stoppable(
        pool, [&](const std::function<bool()> &stopped) { scanned = read_manifest_classes(native_manifest, stopped); });
    co_await std::move(scanning);
    if (scanned.error != 0) {
        zrt::raise_with_context(zrt::global("io_exceptions").attr("JSONFileParseError"),
                                os_error(scanned.error, native_manifest),
                                py::str("couldn't read json data from {}: {}")
                                    .attr("format")(manifest_path, strerror_text(scanned.error)));
    }
    py::object manifest;
    py::object classes;
    if (scanned.found) {
        classes = zrt::import("json").attr("loads")(py::bytes(scanned.classes_text).attr("decode")("utf-8"));
        manifest = py::dict(py::arg("classes") = classes);
    } else {
        manifest = io_operations.attr("get_json_data_from_file")(manifest_path);
        classes = manifest[py::str("classes")];
    }
    ClassNumbering numbering = number_classes(layout, classes);
    zfs::Confinement confinement(c.native_source);

    // A split's output folders take one new name at a time (the kernel
    // locks a folder while it adds one), so the pass of one split is bound
    // by its two folders, whatever the number of workers. The later splits'
    // passes therefore start along with the first one's: their folders made,
    // their images listed, their lines and failures kept for their turns,
    // which go on exactly as if their passes had only begun then. A failure
    // or a cancellation ends the passes under way; the staging folder they
    // wrote into never becomes the output.
    auto split_work = [&](const char *split_name) {
        auto w = std::make_unique<SplitWork>();
        w->layout = layout;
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
    };
    static constexpr const char *split_names[] = {"train", "test", "valid"};
    std::unique_ptr<SplitWork> ahead[std::size(split_names)];
    // However the conversion ends, every pass still under way is stopped
    // before any of them is waited for: they wind down together.
    struct StopAhead {
        std::unique_ptr<SplitWork> (&works)[std::size(split_names)];
        ~StopAhead() {
            for (const auto &work : works) {
                if (work && work->batch) {
                    work->batch->stop();
                }
            }
        }
    } stop_ahead{ahead};
    long keypoints = -1;
    bool labelled = false;
    for (std::size_t split = 0; split < std::size(split_names); ++split) {
        const char *split_name = split_names[split];
        py::object source_split = join_paths(c.source, split_name);
        py::object target_split = join_paths(c.target, split_name);
        io_operations.attr("create_folder_if_it_doesnt_exist")(target_split);
        if (c.from_cli) {
            log.attr("info")(py::str("copying dataset {} images to {} folder...").attr("format")(split_name,
                                                                                               folder_word(layout)));
        } else {
            log.attr("info")(py::str("copying {} dataset {} images to {} folder...")
                                 .attr("format")(c.dataset, split_name, folder_word(layout)));
        }
        py::object source_images = join_paths(source_split, "images");
        py::object target_images = join_paths(target_split, "images");
        py::object source_labels = join_paths(source_split, "labels");
        py::object target_labels = join_paths(target_split, "labels");
        std::unique_ptr<SplitWork> current = std::move(ahead[split]);
        if (!current) {
            current = split_work(split_name);
        }
        SplitWork &w = *current;
        {
            struct stat status {};
            int error = ::stat(w.images.c_str(), &status) != 0 ? errno : S_ISDIR(status.st_mode) ? 0 : ENOTDIR;
            if (error != 0) {
                raise_copy_failure(source_images, target_images, w.images, error, w.images);
            }
        }
        io_operations.attr("create_folder_if_it_doesnt_exist")(target_labels);

        if (!w.prepared) {
            zrt::Coro preparing = run_stoppable(pool, [&w](const std::function<bool()> &stopped) {
                w.prepare_error = prepare_split(w, w.prepare_path, stopped);
                w.prepared = true;
            });
            co_await std::move(preparing);
        }
        if (int error = w.prepare_error) {
            const std::string &failed_path = w.prepare_path;
            if (failed_path == w.target_images) {
                raise_copy_failure(source_images, target_images, w.images, error, failed_path);
            }
            const char *what = failed_path == w.target_labels ? "couldn't write into the folder {}: {}"
                                                               : "couldn't read the folder {}: {}";
            raise_worded_os_error(error, py::str(what).attr("format")(text_of(failed_path), strerror_text(error)));
        }

        if (c.from_cli) {
            log.attr("info")(py::str("translating dataset {} labels:").attr("format")(split_name));
        } else {
            log.attr("info")(py::str("translating {} dataset {} labels:").attr("format")(c.dataset, split_name));
        }
        py::print(py::arg("flush") = true);

        if (!w.batch) {
            start_pass(w, pool, pacer.get());
        }
        if (split == 0) {
            std::vector<SplitWork *> later;
            for (std::size_t next = split + 1; next < std::size(split_names); ++next) {
                ahead[next] = split_work(split_names[next]);
                later.push_back(ahead[next].get());
            }
            zrt::Coro preparing = run_stoppable(pool, [&later](const std::function<bool()> &stopped) {
                for (SplitWork *next : later) {
                    prepare_ahead(*next, stopped);
                }
            });
            co_await std::move(preparing);
            for (SplitWork *next : later) {
                if (next->prepared && next->prepare_error == 0) {
                    start_pass(*next, pool, pacer.get());
                }
            }
        }
        std::size_t count = w.listing.size();
        py::object bar = co_await run_with_bar(nullptr, w.batch, std::exchange(libraries, py::none()), count, w.done);
        bar.attr("close")();
        py::print(py::arg("flush") = true);

        for (const std::string &name : w.not_text) {
            log.attr("error")(text_of(not_utf8(zfs::join_native(w.images, name))));
        }
        // Settled in listing order, up to the first failure.
        std::sort(w.deferred.begin(), w.deferred.end());
        Settled settled{{}, w.latest, w.latest_keypoints};
        auto next_notice = w.notices.begin();
        auto next_deferred = w.deferred.begin();
        auto started = clock::now();
        for (;;) {
            std::size_t at_notice = next_notice == w.notices.end() ? no_index : next_notice->first;
            std::size_t at_deferred = next_deferred == w.deferred.end() ? no_index : *next_deferred;
            std::size_t i = std::min(at_notice, at_deferred);
            if (i == no_index || i > w.failure.index) {
                break;
            }
            if (clock::now() - started > slice) {
                py::object pause = asyncio.attr("sleep")(0);
                co_await pause;
                started = clock::now();
            }
            if (i == at_notice) {
                for (const std::string &line : next_notice->second) {
                    log.attr("error")(text_of(line));
                }
                ++next_notice;
            }
            if (i != at_deferred) {
                continue;
            }
            ++next_deferred;
            py::object name = text_of(std::string(w.listing.name(i)));
            ReferenceLines found = reference_lines(numbering, source_images, source_labels, name);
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
                    raise_failure(Failure{Failure::label_write, i, write_error, label_path}, source_images,
                                  target_images, w.images);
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
            raise_failure(w.failure, source_images, target_images, w.images);
        }

        // The images the reference reading took, and the folder's own mode
        // and times once everything is in it.
        w.notices.clear();
        w.batch = std::make_shared<zrt::Batch>(settled.to_copy.size(), [&w, &settled](std::size_t k) {
            std::size_t i = settled.to_copy[k];
            Image image = open_image(w, i);
            if (image.outside || image.kind == zfs::EntryKind::other) {
                return; // changed since it was read: copied as it was found
            }
            copy_image(w, i, image);
            w.pacer->keep_pace(*w.batch);
        });
        zrt::Coro copying = zrt::run_batch(pool, w.batch, nullptr);
        co_await std::move(copying);
        for (const auto &[i, lines] : w.notices) {
            for (const std::string &line : lines) {
                log.attr("error")(text_of(line));
            }
        }
        if (w.failure.kind != Failure::none) {
            raise_failure(w.failure, source_images, target_images, w.images);
        }
        if (auto failed = zfs::copy_folder_status(w.images, w.target_images)) {
            raise_copy_failure(source_images, target_images, w.images, failed->error, failed->path);
        }
        if (settled.latest != no_index && layout == Layout::yolov8) {
            keypoints = settled.latest_keypoints;
            labelled = true;
        }
    }

    const py::object &name = c.configuration_name;
    // The file system's own errors (a full disk) come with no path, often
    // from the close: named here as the other files' are.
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
                                        .attr("format")(join_paths(c.target, "configuration.yaml"),
                                                        cause.attr("strerror")));
        }
    };
    if (layout == Layout::yolo_darknet) {
        configuring([&] { zrt::global("create_configuration_file")(manifest, name, c.target); });
        co_return py::none();
    }
    // With no labelled image the keypoint shape is that of zero keypoints: a
    // valid configuration for boxes alone.
    py::list kpt_shape;
    py::list flip_idx;
    long shape = labelled ? keypoints : 0;
    kpt_shape.append(py::int_(shape));
    kpt_shape.append(py::int_(3));
    for (long i = 0; i < shape; ++i) {
        flip_idx.append(py::int_(i));
    }
    configuring([&] {
        zrt::global("create_yolov8_configuration_file")(manifest, name, c.target, kpt_shape, flip_idx);
    });
    co_return py::none();
}

} // namespace zimra_dataset_setup
