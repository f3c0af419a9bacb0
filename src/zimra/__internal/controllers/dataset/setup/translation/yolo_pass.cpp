// One split's pass of the YOLO layouts on the worker threads.
#include "yolo_pass.hpp"
#include "image_headers.hpp"
#include "image_kinds.hpp"
#include "skipped.hpp"

#include <optional>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zimra_fs/json.hpp>
#include <zimra_runtime/batch.hpp>
#include <zimra_runtime/json_nesting.hpp>
#include <zimra_runtime/writeback.hpp>

namespace zimra_dataset_setup::yolo {

namespace {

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
        return head_of_open_file(fd.get());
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
    // What the reader refuses, Python's reader names; NaN, integers past 64
    // bits and the like are values of Python's alone: the reference reading
    // decides.
    zfs::Json document;
    if (!document.parse(content, zrt::json_nesting_limit) || !document.plain() || !document.root().is_array()) {
        w.defer(i);
        return;
    }
    zfs::Json::Value labels = document.root();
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

} // namespace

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

void prepare_ahead(SplitWork &w, const std::function<bool()> &stopped) {
    for (const std::string *folder : {&w.target_split, &w.target_labels}) {
        if (::mkdir(folder->c_str(), 0777) != 0 && errno != EEXIST) {
            return;
        }
    }
    w.prepare_error = prepare_split(w, w.prepare_path, stopped);
    w.prepared = w.prepare_error != ECANCELED;
}

void start_pass(SplitWork &w, const std::shared_ptr<zrt::BatchPool> &pool, zrt::WritebackPacer *pacer) {
    w.pacer = pacer;
    w.batch = std::make_shared<zrt::Batch>(w.listing.size(), [&w](std::size_t i) {
        convert_entry(w, i);
        w.pacer->keep_pace(*w.batch);
    });
    pool->start(w.batch);
}

void copy_settled(SplitWork &w, std::size_t i) {
    Image image = open_image(w, i);
    if (image.outside || image.kind == zfs::EntryKind::other) {
        return; // changed since it was read: copied as it was found
    }
    copy_image(w, i, image);
}

} // namespace zimra_dataset_setup::yolo
