// The choice of a converter by layout, what it is told about its caller, and
// what every converter starts with.
#include "conversion.hpp"

#include <utility>

#include <zimra_runtime/batch.hpp>
#include <zimra_runtime/coro.hpp>
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/posix.hpp>
#include <zimra_runtime/python.hpp>
#include <zimra_runtime/writeback.hpp>

namespace zimra_dataset_setup {

// Compares through Python equality, so a label format that is not a string, None included, matches
// nothing and gives nullopt instead of a cast error. The names here and in layout_name must stay
// each other's inverse.
std::optional<Layout> layout_named(py::handle label_format) {
    struct Named {
        const char *name;
        Layout layout;
    };
    static constexpr Named layouts[] = {
        {"yolo_darknet", Layout::yolo_darknet},
        {"yolov8", Layout::yolov8},
        {"paddleocr", Layout::paddle_ocr},
    };
    for (const Named &known : layouts) {
        if (py::str(known.name).equal(label_format)) {
            return known.layout;
        }
    }
    return std::nullopt;
}

const char *layout_name(Layout layout) {
    switch (layout) {
    case Layout::yolo_darknet:
        return "yolo_darknet";
    case Layout::yolov8:
        return "yolov8";
    case Layout::paddle_ocr:
        // Leaves the switch for the return below it. A new layout without its own case would end
        // there too and be named "paddleocr".
        break;
    }
    return "paddleocr";
}

Conversion conversion_for(const TranslateRequest &request, py::object target) {
    Conversion conversion;
    conversion.layout = request.layout;
    conversion.native_source = to_native_path(request.input);
    conversion.native_target = to_native_path(target);
    conversion.from_cli = request.caller.from_cli;
    if (conversion.from_cli) {
        conversion.configuration_name = request.input;
    } else {
        conversion.dataset = py::str(request.caller.dataset);
        conversion.configuration_name = request.caller.dataset;
    }
    conversion.source = request.input;
    // Moved last, because native_target above is still derived from it.
    conversion.target = std::move(target);
    return conversion;
}

ConverterStart start_converter(const Conversion &conversion, std::initializer_list<const char *> on_loop,
                               std::initializer_list<const char *> libraries) {
    for (const char *name : on_loop) {
        zrt::global(name);
    }
    ConverterStart start;
    start.pacer = zrt::WritebackPacer::for_file_system_of(conversion.native_target);
    start.pool = std::make_shared<zrt::BatchPool>(zrt::usable_cpus());
    start.libraries = import_off_loop(libraries);
    return start;
}

zrt::Coro convert(Conversion conversion) {
    // The condition reads the layout before either branch moves the conversion away. Both YOLO
    // layouts share one converter, which tells them apart by the layout field.
    zrt::Coro converter = conversion.layout == Layout::paddle_ocr ? convert_to_paddle_ocr(std::move(conversion))
                                                                   : convert_to_yolo(std::move(conversion));
    co_await std::move(converter);
    co_return py::none();
}

// `done` stays a reference for the coroutine's whole life, so the caller must keep the counter
// alive until this has ended.
zrt::Coro run_with_bar(std::shared_ptr<zrt::BatchPool> pool, std::shared_ptr<zrt::Batch> batch,
                       py::object libraries, std::size_t total, const std::atomic<std::size_t> &done) {
    py::object bar = py::none();
    std::size_t shown = 0;
    // True once no import is pending. Dropping the handle makes later calls answer at once.
    auto arrived = [&] {
        if (!libraries.is_none() && !zrt::truthy(libraries.attr("done")())) {
            return false;
        }
        libraries = py::none();
        return true;
    };
    // `shown` advances only when a bar exists, so a late bar catches up in one step: with 300
    // entries done before it is made, its first update adds 300; at 340, the next adds 40.
    auto follow = [&] {
        if (bar.is_none()) {
            if (!arrived()) {
                return;
            }
            bar = zrt::global("tqdm")(py::arg("total") = total);
        }
        std::size_t now = done.load(std::memory_order_relaxed);
        if (now > shown) {
            bar.attr("update")(now - shown);
            shown = now;
        }
    };
    if (arrived()) {
        bar = zrt::global("tqdm")(py::arg("total") = total);
    }
    zrt::Coro running = zrt::run_batch(std::move(pool), std::move(batch), follow);
    try {
        co_await std::move(running);
        // The batch ended before the import was seen to end. `libraries` is emptied before the
        // await, so follow() then finds nothing pending, makes the bar and brings it to the final
        // count.
        if (bar.is_none()) {
            py::object importing = std::exchange(libraries, py::none());
            co_await importing;
            follow();
        }
    } catch (...) {
        // There is no bar yet when the failure came before the import ended, or from the import
        // itself.
        if (!bar.is_none()) {
            bar.attr("close")();
        }
        throw;
    }
    co_return bar;
}

} // namespace zimra_dataset_setup
