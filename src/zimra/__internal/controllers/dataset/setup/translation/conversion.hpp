// One conversion of a dataset in the pulled layout into a training layout, as
// the translator hands it to a converter: the paths and the options typed,
// decided once, so that no converter goes back to the translator for its mode.
#pragma once

#include "setup.hpp"

#include <zimra_runtime/batch.hpp>
#include <zimra_runtime/coro.hpp>
#include <zimra_runtime/writeback.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

namespace zimra_dataset_setup {

enum class Layout { yolo_darknet, yolov8, paddle_ocr };

// The layout a label format names: "yolo_darknet", "yolov8" or "paddleocr",
// compared exactly; and the name of a layout.
std::optional<Layout> layout_named(py::handle label_format);
const char *layout_name(Layout layout);

// Who asked for a translation: the command line, or a training session for
// the dataset of its record.
struct Caller {
    // True from the command line: the messages leave the dataset's name out.
    bool from_cli = false;
    // A session's dataset as its record names it; None from the command line.
    py::object dataset = py::none();
};

// One translation as the translator takes it from Python: read from the
// translator and its record once, where Python hands over; typed from there
// on, down to the converters.
struct TranslateRequest {
    // The input folder and the folder the output becomes, as the caller gave
    // them (messages show these texts).
    py::object input;
    py::object output;
    Layout layout = Layout::yolov8;
    Caller caller;
};

struct Conversion {
    Layout layout;
    // The input folder, as the caller gave it (messages show this text) and
    // as the file system's bytes.
    py::object source;
    std::string native_source;
    // The folder the converter writes into: the run's staging folder, which
    // becomes the output once the conversion has ended.
    py::object target;
    std::string native_target;
    // True from the command line: the messages leave the dataset's name out.
    bool from_cli = false;
    // The dataset's name as messages show it (sessions only).
    py::str dataset;
    // The name a YOLO configuration file carries: the input folder as typed
    // from the command line, else the record's dataset.
    py::object configuration_name;
};

// The conversion of the request's input into `target`, the folder the
// converter writes into.
Conversion conversion_for(const TranslateRequest &request, py::object target);

// Runs the conversion's converter.
zrt::Coro convert(Conversion conversion);

// Runs `batch` on `pool` with a bar of `total` following `done`, the count
// of entries the jobs have finished, and returns the bar. The jobs start at
// once; the bar is made once `libraries` (the import under way, from
// import_off_loop, or None) has ended, so that the bar's library comes in
// alongside the work instead of ahead of it; it has ended by the return. A
// failure closes the bar before it goes on; after success the bar stays open
// for the caller's last lines. With no pool, the batch is already running
// and only followed here.
zrt::Coro run_with_bar(std::shared_ptr<zrt::BatchPool> pool, std::shared_ptr<zrt::Batch> batch,
                       py::object libraries, std::size_t total, const std::atomic<std::size_t> &done);

// What both converters start with: the worker threads, one per processor
// (copying with twice as many was no faster); the pacing of their writes
// into the target's file system, which outlives the pool's workers; and the
// import of the `libraries` they use later (the bar's), under way on a
// worker thread (import_off_loop), to await before their first use.
struct ConverterStart {
    std::shared_ptr<zrt::WritebackPacer> pacer;
    std::shared_ptr<zrt::BatchPool> pool;
    py::object libraries;
};
// `on_loop` names the module's imports that the converter uses on the loop
// before it awaits `libraries`: they are bound first, as an import on the
// loop would wait for the one under way to end (a finder runs under the
// interpreter's one import lock).
ConverterStart start_converter(const Conversion &conversion, std::initializer_list<const char *> on_loop,
                               std::initializer_list<const char *> libraries);

// How long a converter keeps the loop at a time when it works on the loop's
// thread (LoopSlices).
inline constexpr std::chrono::milliseconds converter_slice{10};

// The converters (yolo.cpp, paddle_ocr.cpp).
zrt::Coro convert_to_yolo(Conversion conversion);
zrt::Coro convert_to_paddle_ocr(Conversion conversion);

} // namespace zimra_dataset_setup
