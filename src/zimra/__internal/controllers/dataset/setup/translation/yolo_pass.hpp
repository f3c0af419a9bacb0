// One split's pass of the YOLO layouts on the worker threads, without the
// GIL: each image's label file read and written as lines, its header read
// for its size, and the image copied with the kernel's copy from the
// descriptor already open. What the loop must do or say about an image is
// kept for it, by the image's place in the listing.
#pragma once

#include "conversion.hpp"
#include "yolo_labels.hpp"

#include <zimra_fs/fs.hpp>
#include <zimra_runtime/batch.hpp>
#include <zimra_runtime/writeback.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zimra_dataset_setup::yolo {

inline constexpr std::size_t no_index = std::numeric_limits<std::size_t>::max();

// The first failure of a split's pass, in listing order.
struct Failure {
    enum Kind { none, label_read, label_write, copy } kind = none;
    std::size_t index = no_index;
    int error = 0;
    std::string path;
};

// One split's pass: what the workers read, and what they leave for the loop.
// Its pass may start before the split's turn (see yolo.cpp): however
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

// Opens what the split's pass works in, lists its images and creates the
// output's images folder; 0, or the errno with `path` naming the folder
// (ECANCELED once `stopped()`).
int prepare_split(SplitWork &w, std::string &path, const std::function<bool()> &stopped);

// Prepares a split ahead of its turn: its output folders made (those the
// turn makes anyway, and finds there), then as prepare_split. A folder that
// can't be made leaves the split unprepared: its turn makes it as ever and
// says why it can't. So does a preparation cut short.
void prepare_ahead(SplitWork &w, const std::function<bool()> &stopped);

// Starts the split's pass on the workers; the loop follows it later.
void start_pass(SplitWork &w, const std::shared_ptr<zrt::BatchPool> &pool, zrt::WritebackPacer *pacer);

// Copies an image the reference reading took, as the pass copies the others.
void copy_settled(SplitWork &w, std::size_t i);

} // namespace zimra_dataset_setup::yolo
