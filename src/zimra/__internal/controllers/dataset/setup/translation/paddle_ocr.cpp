// The PaddleOCR text-recognition layout: one crop image per labelled text box
// in "train" or "eval", a "labels.txt" per split pairing each crop with its
// text, and the character dictionary.
//
// Decoding dominates, so images are decoded, cut and encoded on one worker
// thread per processor, without the GIL, by the image library beside this
// module (paddle_images/), loaded on the first conversion; the event loop
// runs meanwhile. Each image's crops and lines are kept apart and put
// together in the order the images were found, so the files do not depend on
// which thread finished first. The few label files that only Python's own
// readers take (NaN in a field nobody reads, a coordinate written with other
// digits than ASCII ones) are read by Python on the loop, between slices, and
// their images cut on the workers in a second pass.
#include "conversion.hpp"
#include "loop_slices.hpp"
#include "image_kinds.hpp"
#include "number_text.hpp"
#include "skipped.hpp"

#include "paddle_library.hpp"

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

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace zimra_dataset_setup {

namespace {

using Json = zfs::Json;
using JsonType = zfs::Json::Type;

constexpr std::size_t no_index = std::numeric_limits<std::size_t>::max();
// The longest file name the file systems take.
constexpr std::size_t longest_name = 255;

struct ImageDeleter {
    decltype(&zimra_paddle_images_free) free;
    void operator()(zimra_paddle_image *image) const { free(image); }
};
using ImagePtr = std::unique_ptr<zimra_paddle_image, ImageDeleter>;

// The folders below the source, each by its path relative to it.
struct Folders {
    std::string root;
    std::vector<std::string> relative;

    std::string path_of(std::uint32_t folder, const std::string &name) const {
        const std::string &inside = relative[folder];
        if (inside.empty()) {
            return zfs::join_native(root, name);
        }
        return zfs::join_native(zfs::join_native(root, inside), name);
    }
};

// An image and its label file, paired by stem. Paths are kept as a folder
// number and a name: a hundred thousand examples hold their names, not their
// paths.
struct Example {
    const Folders *folders = nullptr;
    std::string stem;
    std::string image_name;
    std::string label_name;
    std::string extension;
    std::uint32_t image_folder = 0;
    std::uint32_t label_folder = 0;
    bool has_image = false;
    bool has_label = false;
    bool train = false;

    std::string image() const { return folders->path_of(image_folder, image_name); }
    std::string label() const { return folders->path_of(label_folder, label_name); }
};

// A fault that ends the conversion, named on the loop where Python's own
// texts are at hand.
struct Fault {
    enum Kind { none, label_read, not_list, not_object, missing_key, not_finite, not_whole, crop_write, crop_encode } kind =
        none;
    std::size_t position = 0; // the label, counted from 1
    std::string key;          // the coordinate
    Json value;               // the value at fault
    int error = 0;
    std::string path;   // the file written, for crops
    std::string reason; // OpenCV's, for crops it could not encode
};

struct ExampleResult {
    std::string lines;
    bool deferred = false; // to Python's reader
    bool has_text = false; // a label of it has a text, whether it was cut or not
    // What few examples have, made when needed.
    struct Rare {
        std::vector<std::string> notices; // printed in example order
        Fault fault;
        Json normalised; // the labels as Python read them, for the second pass
    };
    std::unique_ptr<Rare> rare;

    Rare &more() {
        if (!rare) {
            rare = std::make_unique<Rare>();
        }
        return *rare;
    }
    bool failed() const { return rare && rare->fault.kind != Fault::none; }
    void notice(std::string line) { more().notices.push_back(std::move(line)); }
    void fail(Fault fault) { more().fault = std::move(fault); }
};

// A coordinate as the integer a crop uses (clamped to what a crop can use).
Whole whole_of(const Json::Value &value, long long &out) {
    switch (value.type()) {
    case JsonType::boolean:
        out = value.boolean();
        return Whole::value;
    case JsonType::integer:
        out = value.integer();
        return Whole::value;
    case JsonType::unsigned_integer: {
        auto number = value.unsigned_integer();
        out = number > static_cast<unsigned long long>(LLONG_MAX) ? LLONG_MAX : static_cast<long long>(number);
        return Whole::value;
    }
    case JsonType::real: {
        double number = value.real();
        if (!std::isfinite(number)) {
            return Whole::fault;
        }
        double whole = std::trunc(number);
        out = whole >= 9.2e18 ? LLONG_MAX : whole <= -9.2e18 ? LLONG_MIN : static_cast<long long>(whole);
        return Whole::value;
    }
    case JsonType::string:
        return whole_text(std::string(value.text()), out);
    default:
        return Whole::fault;
    }
}

long long saturating_add(long long a, long long b) {
    long long sum;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? LLONG_MAX : LLONG_MIN;
    }
    return sum;
}

// The line for an image the library gave no image of, with the cause when
// it is known: the library says what it found, the file's own bytes may
// say more.
std::string undecoded(const std::string &image, int fault) {
    if (int error = zfs::open_error(image)) {
        return "couldn't read the image " + image + " (" + std::strerror(error) + "): its text boxes are skipped";
    }
    std::string cause;
    if (const char *kind = zimra_paddle_images_damaged_kind(fault)) {
        cause = std::string("it is a damaged ") + kind + " image";
    } else if (std::optional<std::string> head = head_of_file(image)) {
        cause = not_its_kind(image, *head);
    }
    return "couldn't decode " + image + (cause.empty() ? "" : " (" + cause + ")") + ": its text boxes are skipped";
}

// The crops and lines of one example's labels (a document whose top value
// is an array).
void cut_example(const PaddleImages &images, const Example &example, const Json &document, const std::string &target,
                 const zrt::Batch &batch, zrt::WritebackPacer &pacer, ExampleResult &result) {
    const Json::Value labels = document.root();
    const std::string split = example.train ? "train" : "eval";
    ImagePtr image(nullptr, ImageDeleter{images.free});
    long long columns = 0, rows = 0;
    bool looked_at_image = false;
    long crop_number = 1;
    std::size_t position = 0;
    for (Json::Value label : labels) {
        if (batch.stopped()) {
            return;
        }
        ++position;
        std::string where = "text box " + std::to_string(position) + " of " + example.label();
        if (!label.is_object()) {
            result.fail(Fault{Fault::not_object, position, "", document.copy_of(label), 0, "", ""});
            return;
        }
        Json::Value text = label;
        // A text that is not a string counts as no text.
        if (!label.member("text", text) || text.type() != JsonType::string || text.text().empty()) {
            continue;
        }
        result.has_text = true;
        std::string_view words = text.text();
        if (words.find_first_of("\t\r\n") != std::string::npos) {
            result.notice(where + " holds a tab or a line break, which labels.txt cannot carry: skipped");
            continue;
        }
        if (!looked_at_image) {
            looked_at_image = true;
            if (!images.can_write(example.extension.c_str())) {
                result.notice("no image writer for the extension \"" + example.extension + "\" of " +
                                         example.image() + ": its text boxes are skipped");
                return;
            }
            // Crops are numbered up to the number of labels at most.
            if ((example.stem + "-" + std::to_string(labels.size()) + example.extension).size() > longest_name) {
                result.notice("the crops of " + example.image() + " would have names longer than " +
                                         std::to_string(longest_name) + " bytes: its text boxes are skipped");
                return;
            }
            int fault = ZIMRA_PADDLE_IMAGES_UNDECODED;
            image.reset(images.decode(example.image().c_str(), &fault));
            if (!image) {
                result.notice(undecoded(example.image(), fault));
                return;
            }
            columns = images.columns(image.get());
            rows = images.rows(image.get());
        }
        long long box[4];
        const char *keys[4] = {"x", "y", "width", "height"};
        for (int i = 0; i < 4; ++i) {
            Json::Value value = label;
            if (!label.member(keys[i], value)) {
                result.fail(Fault{Fault::missing_key, position, keys[i], {}, 0, "", ""});
                return;
            }
            switch (whole_of(value, box[i])) {
            case Whole::value:
                break;
            case Whole::python:
                result.deferred = true;
                return;
            case Whole::fault:
                result.fail(Fault{value.type() == JsonType::real ? Fault::not_finite : Fault::not_whole, position,
                                  keys[i], document.copy_of(value), 0, "", ""});
                return;
            }
        }
        if (box[2] <= 0 || box[3] <= 0) {
            result.notice(where + ": its width or height is 0 or less: skipped");
            continue;
        }
        // Cut to the image's edges; a box with nothing left is no crop.
        long long left = std::clamp<long long>(box[0], 0, columns);
        long long top = std::clamp<long long>(box[1], 0, rows);
        long long right = std::clamp<long long>(saturating_add(box[0], box[2]), left, columns);
        long long bottom = std::clamp<long long>(saturating_add(box[1], box[3]), top, rows);
        if (right <= left || bottom <= top) {
            result.notice(where + " lies outside its image: skipped");
            continue;
        }
        std::string name = example.stem + "-" + std::to_string(crop_number) + example.extension;
        std::string path = zfs::join_native(zfs::join_native(target, split), name);
        unsigned char *bytes = nullptr;
        std::size_t size = 0;
        char reason[1024];
        auto l = static_cast<int>(left), t = static_cast<int>(top), r = static_cast<int>(right),
             b = static_cast<int>(bottom);
        if (images.encode_crop(image.get(), l, t, r, b, example.extension.c_str(), &bytes, &size, reason,
                               sizeof reason) != 0) {
            std::string encoded(reinterpret_cast<const char *>(bytes), size);
            images.free_bytes(bytes);
            if (int error = zfs::write_whole_file(path, encoded)) {
                result.fail(Fault{Fault::crop_write, position, "", {}, error, path, ""});
                return;
            }
        } else if (reason[0] != '\0' || images.write_crop(image.get(), l, t, r, b, path.c_str(), reason,
                                                            sizeof reason) == 0) {
            // A crop missing behind its labels.txt line would spoil training.
            result.fail(Fault{Fault::crop_encode, position, "", {}, 0, path, reason});
            return;
        }
        pacer.count(1);
        result.lines += name;
        result.lines += "\t ";
        result.lines += words;
        result.lines += '\n';
        ++crop_number;
    }
}

// One example on a worker: its label file read and parsed natively, then cut.
void convert_example(const PaddleImages &images, const Example &example, const std::string &target,
                     const zrt::Batch &batch, zrt::WritebackPacer &pacer, ExampleResult &result) {
    std::string content;
    if (int error = zfs::read_whole_file(example.label(), content)) {
        result.fail(Fault{Fault::label_read, 0, "", {}, error, example.label(), ""});
        return;
    }
    // Python's reader decides about what the reader refuses (its error) and
    // about values of Python's alone (NaN, integers past 64 bits, lone
    // surrogates): the values it takes.
    Json labels;
    if (!labels.parse(content, zrt::json_nesting_limit) || !labels.plain()) {
        result.deferred = true;
        return;
    }
    if (!labels.root().is_array()) {
        result.fail(Fault{Fault::not_list, 0, "", {}, 0, "", ""});
        return;
    }
    cut_example(images, example, labels, target, batch, pacer, result);
    if (result.deferred) {
        result.lines.clear();
        result.rare.reset();
    }
}

// The examples found below the source, in the order their stems are first
// met, and the lines about what the walk left out.
struct Found {
    std::unique_ptr<Folders> folders = std::make_unique<Folders>();
    std::vector<Example> examples;
    struct Notice {
        std::string path;
        bool shown_as_repr = false; // names that hold line breaks are shown quoted
        std::string what;
    };
    std::vector<Notice> notices;
    std::optional<zfs::Failure> failure;
};

Found find_examples(const std::string &source) {
    Found found;
    found.folders->root = source;
    // One example per stem, in the order the stems are first met; a later
    // image or label file of a stem replaces the earlier one.
    std::unordered_map<std::string, std::size_t> by_stem;
    zfs::Confinement confinement(source);
    found.failure = zfs::walk_tree(source, found.folders->relative, [&](std::size_t folder, const std::string &name) {
        std::string path = found.folders->path_of(static_cast<std::uint32_t>(folder), name);
        if (zfs::too_long(path)) {
            found.notices.push_back({path_too_long(path), false, ""}); // the whole line
            return;
        }
        struct stat status {};
        if (::stat(path.c_str(), &status) != 0) {
            return; // a broken link carries nothing
        }
        zfs::EntryKind kind = zfs::kind_of(status);
        if (kind == zfs::EntryKind::folder) {
            return;
        }
        if (confinement.leads_outside(path)) {
            found.notices.push_back({path, false, " leads outside the input folder: skipped"});
            return;
        }
        if (kind == zfs::EntryKind::other) {
            found.notices.push_back({path, false, " is neither a file nor a folder: skipped"});
            return;
        }
        if (!zfs::valid_utf8(name)) {
            // labels.txt names the crops after their image, in text.
            found.notices.push_back({not_utf8(path), false, ""}); // the whole line
            return;
        }
        auto [stem, suffix] = zfs::pathlib_stem_suffix(name);
        if (suffix != ".json" && name.find_first_of("\t\r\n") != std::string::npos) {
            // Crops are named after their image: labels.txt could not carry the name.
            found.notices.push_back(
                {path, true, " has a tab or a line break in its name, which labels.txt cannot carry: skipped"});
            return;
        }
        if (suffix == ".json" && stem == "classes") {
            return;
        }
        auto at = by_stem.find(stem);
        if (at == by_stem.end()) {
            at = by_stem.emplace(stem, found.examples.size()).first;
            found.examples.emplace_back();
            found.examples.back().folders = found.folders.get();
            found.examples.back().stem = stem;
        }
        Example &example = found.examples[at->second];
        if (suffix == ".json") {
            example.label_name = name;
            example.label_folder = static_cast<std::uint32_t>(folder);
            example.has_label = true;
        } else {
            example.image_name = name;
            example.image_folder = static_cast<std::uint32_t>(folder);
            example.has_image = true;
            example.extension = suffix;
            // Judged on the path inside the dataset: a folder named "train"
            // above the dataset says nothing about its images.
            const std::string &inside = found.folders->relative[folder];
            example.train = ("/" + (inside.empty() ? name : inside + "/" + name)).find("train/") != std::string::npos;
        }
    });
    return found;
}

py::object python_value(const Json &value) { return zrt::JsonToPython().value(value.root()); }

[[noreturn]] void label_fault(const Example &example, std::size_t position, const std::string &what,
                              py::handle cause = py::handle()) {
    py::str message = py::str("label {} of {}: {}").attr("format")(position, zrt::fsdecode(example.label()), what);
    if (cause) {
        zrt::raise_with_context(PyExc_ValueError, cause, message);
    }
    zrt::raise_new(PyExc_ValueError, message);
}

[[noreturn]] void raise_fault(const Example &example, const Fault &fault) {
    py::object os = zrt::global("os");
    py::object builtins = zrt::import("builtins");
    switch (fault.kind) {
    case Fault::label_read:
        zrt::raise_with_context(
            zrt::global("io_exceptions").attr("JSONFileParseError"),
            builtins.attr("OSError")(fault.error, os.attr("strerror")(fault.error), zrt::fsdecode(fault.path)),
            py::str("couldn't read json data from {}: {}").attr("format")(zrt::fsdecode(fault.path),
                                                                           os.attr("strerror")(fault.error)));
    case Fault::not_list:
        zrt::raise_new(PyExc_ValueError, py::str("{} does not hold a list of labels").attr("format")(zrt::fsdecode(example.label())));
    case Fault::not_object:
        label_fault(example, fault.position,
                    py::str("a label that is not an object ({})").attr("format")(quoted(python_value(fault.value))).cast<std::string>());
    case Fault::missing_key:
        label_fault(example, fault.position, "missing key '" + fault.key + "'");
    case Fault::not_finite:
        label_fault(example, fault.position,
                    py::str("{} is not a finite number ({})").attr("format")(fault.key, quoted(python_value(fault.value))).cast<std::string>());
    case Fault::not_whole: {
        py::object value = python_value(fault.value);
        py::object cause;
        try {
            builtins.attr("int")(value);
        } catch (py::error_already_set &err) {
            cause = zrt::exception_of(err);
        }
        label_fault(example, fault.position,
                    py::str("{} is not a whole number ({})").attr("format")(fault.key, quoted(value)).cast<std::string>(), cause);
    }
    case Fault::crop_write:
        raise_worded_os_error(fault.error, py::str("couldn't write the crop {}: {}")
                                               .attr("format")(zrt::fsdecode(fault.path), std::strerror(fault.error)));
    default:
        zrt::raise(builtins.attr("OSError")(
            py::str("couldn't write the crop {}{}").attr("format")(zrt::fsdecode(fault.path),
                                                                    fault.reason.empty() ? py::str("")
                                                                                         : py::str(": ") + zrt::fsdecode(fault.reason))));
    }
}

// Python's reading of a label file the native reader left to it, as JSON
// whose coordinates are the integers Python's int() makes of them.
Json python_labels(const Example &example) {
    py::object labels = zrt::global("io_operations").attr("get_json_data_from_file")(zrt::fsdecode(example.label()));
    if (!py::isinstance<py::list>(labels)) {
        raise_fault(example, Fault{Fault::not_list, 0, "", {}, 0, "", ""});
    }
    py::object builtins = zrt::import("builtins");
    Json normalised;
    Json::Builder add(normalised);
    std::uint32_t list = add.open(JsonType::array);
    std::size_t position = 0;
    for (py::handle label : labels) {
        ++position;
        if (!py::isinstance<py::dict>(label)) {
            label_fault(example, position,
                        py::str("a label that is not an object ({})").attr("format")(quoted(label)).cast<std::string>());
        }
        std::uint32_t entry = add.open(JsonType::object);
        std::uint32_t members = 0;
        py::object text = label.attr("get")("text");
        if (!py::isinstance<py::str>(text) || py::len(text) == 0) {
            add.close(entry, members);
            continue;
        }
        add.string("text");
        add.string(zrt::global("os").attr("fsencode")(text).cast<std::string>());
        ++members;
        for (const char *key : {"x", "y", "width", "height"}) {
            if (!zrt::truthy(label.attr("__contains__")(key))) {
                break; // the second pass names it, in its turn
            }
            py::object value = label[py::str(key)];
            if (PyFloat_Check(value.ptr()) && !std::isfinite(PyFloat_AS_DOUBLE(value.ptr()))) {
                label_fault(example, position,
                            py::str("{} is not a finite number ({})").attr("format")(key, quoted(value)).cast<std::string>());
            }
            py::object whole;
            try {
                whole = builtins.attr("int")(value);
            } catch (py::error_already_set &err) {
                if (!zrt::is_ordinary(err)) {
                    throw;
                }
                label_fault(example, position,
                            py::str("{} is not a whole number ({})").attr("format")(key, quoted(value)).cast<std::string>(),
                            zrt::exception_of(err));
            }
            int overflow = 0;
            long long number = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
            add.string(key);
            add.integer(overflow > 0 ? LLONG_MAX : overflow < 0 ? LLONG_MIN : number);
            ++members;
        }
        add.close(entry, members);
    }
    add.close(list, static_cast<std::uint32_t>(position));
    return normalised;
}

// One conversion's examples and what became of them. The examples' results
// are written by the workers, each its own; the first fault by any of them.
struct Examples {
    Examples(const Conversion &conversion, const ConverterStart &workers) : c(conversion), workers(workers) {}

    const Conversion &c;
    const ConverterStart &workers;
    const PaddleImages *images = nullptr;
    Found found;
    std::vector<ExampleResult> results;
    std::size_t first_fault = no_index;
    std::mutex fault_mutex;

    void failed_at(std::size_t index) {
        std::lock_guard lock(fault_mutex);
        first_fault = std::min(first_fault, index);
    }
};

// OpenCV loads and the tree is walked off the loop; the split folders are
// made, and what the walk left out is told.
zrt::Coro find_all(Examples &all) {
    const Conversion &c = all.c;
    zrt::Coro finding = zrt::run_alone(all.workers.pool, [&] {
        all.images = &paddle_images();
        all.found = find_examples(c.native_source);
    });
    co_await std::move(finding);
    py::print(py::arg("flush") = true);
    py::object io_operations = zrt::global("io_operations");
    py::object join_paths = zrt::global("system").attr("join_paths");
    io_operations.attr("create_folder_if_it_doesnt_exist")(join_paths(c.target, "train"));
    io_operations.attr("create_folder_if_it_doesnt_exist")(join_paths(c.target, "eval"));
    const Found &found = all.found;
    if (found.failure) {
        raise_worded_os_error(found.failure->error, py::str("couldn't read the folder {}: {}")
                                                        .attr("format")(zrt::fsdecode(found.failure->path),
                                                                        std::strerror(found.failure->error)));
    }
    py::object log = zrt::global("log");
    for (const Found::Notice &notice : found.notices) {
        py::object path = zrt::fsdecode(notice.path);
        log.attr("error")(notice.shown_as_repr ? py::str("{!r}{}").attr("format")(path, notice.what)
                                               : py::str("{}{}").attr("format")(path, notice.what));
    }
    all.results.resize(found.examples.size());
    co_return py::none();
}

// The first pass over the examples on the workers, with a bar. Returns the
// bar, open for the second pass.
zrt::Coro cut_examples(Examples &all, py::object libraries) {
    // The images are spread over the threads already: OpenCV's own
    // parallel loops would only contend with them.
    all.images->one_thread();
    const std::vector<Example> &examples = all.found.examples;
    zrt::WritebackPacer &pacer = *all.workers.pacer;
    std::atomic<std::size_t> done{0};
    std::shared_ptr<zrt::Batch> batch;
    batch = std::make_shared<zrt::Batch>(examples.size(), [&](std::size_t index) {
        const Example &example = examples[index];
        if (example.has_image && example.has_label) {
            convert_example(*all.images, example, all.c.native_target, *batch, pacer, all.results[index]);
            if (all.results[index].failed()) {
                all.failed_at(index);
                batch->skip_from(index + 1);
            }
            pacer.keep_pace(*batch);
        }
        done.fetch_add(1, std::memory_order_relaxed);
    });
    py::object bar = co_await run_with_bar(all.workers.pool, batch, std::move(libraries), examples.size(), done);
    co_return bar;
}

// Python reads what the native reader left to it, in example order and a
// slice at a time: the examples `second` lists, for a second pass.
zrt::Coro read_deferred(Examples &all, std::vector<std::size_t> &second) {
    const std::vector<Example> &examples = all.found.examples;
    LoopSlices slices(converter_slice);
    for (std::size_t i = 0; i < examples.size() && i < all.first_fault; ++i) {
        if (!all.results[i].deferred) {
            continue;
        }
        if (slices.due()) {
            py::object pause = slices.pause();
            co_await pause;
        }
        all.results[i].more().normalised = python_labels(examples[i]);
        all.results[i].deferred = false;
        second.push_back(i);
    }
    co_return py::none();
}

// The second pass: the images of the labels Python read, cut on the workers.
zrt::Coro cut_again(Examples &all, const std::vector<std::size_t> &second) {
    const std::vector<Example> &examples = all.found.examples;
    zrt::WritebackPacer &pacer = *all.workers.pacer;
    std::shared_ptr<zrt::Batch> again;
    again = std::make_shared<zrt::Batch>(second.size(), [&](std::size_t k) {
        std::size_t index = second[k];
        ExampleResult &result = all.results[index];
        Json labels = std::move(result.more().normalised);
        cut_example(*all.images, examples[index], labels, all.c.native_target, *again, pacer, result);
        if (result.failed()) {
            all.failed_at(index);
        }
        pacer.keep_pace(*again);
    });
    zrt::Coro cutting_again = zrt::run_batch(all.workers.pool, again, nullptr);
    co_await std::move(cutting_again);
    co_return py::none();
}

// The examples' lines in example order, a slice at a time, up to the first
// fault, which is raised.
zrt::Coro tell_results(Examples &all) {
    py::object log = zrt::global("log");
    const std::vector<Example> &examples = all.found.examples;
    LoopSlices slices(converter_slice);
    for (std::size_t i = 0; i < examples.size() && i <= all.first_fault; ++i) {
        if (slices.due()) {
            py::object pause = slices.pause();
            co_await pause;
        }
        if (!all.results[i].rare) {
            continue;
        }
        for (const std::string &notice : all.results[i].rare->notices) {
            log.attr("error")(zrt::fsdecode(notice));
        }
        if (all.results[i].failed()) {
            raise_fault(examples[i], all.results[i].rare->fault);
        }
    }
    // The layout is made of texts: the label lists would be empty with no
    // word of why. Still a translation, as an input without examples is.
    if (std::none_of(all.results.begin(), all.results.end(),
                     [](const ExampleResult &result) { return result.has_text; })) {
        log.attr("error")(py::str("none of the labels of the images in the input folder {} has a text: "
                                  "both labels.txt are empty")
                              .attr("format")(all.c.source));
    }
    py::print(py::arg("flush") = true);
    co_return py::none();
}

[[noreturn]] void raise_txt_failure(py::handle cause, py::handle path) {
    zrt::raise_with_context(zrt::global("io_exceptions").attr("TXTFileCreationError"), cause,
                            py::str("couldn't save txt data to {}: {}").attr("format")(path, cause.attr("strerror")));
}

// The label lists, in example order, written off the loop.
zrt::Coro write_label_lists(Examples &all) {
    int error = 0;
    std::string failed_path;
    zrt::Coro writing = zrt::run_alone(all.workers.pool, [&] {
        const std::vector<Example> &examples = all.found.examples;
        std::string train_lines;
        std::string eval_lines;
        for (std::size_t i = 0; i < examples.size(); ++i) {
            (examples[i].train ? train_lines : eval_lines) += all.results[i].lines;
            std::string().swap(all.results[i].lines);
        }
        for (auto [split, lines] : {std::pair{"train", &train_lines}, std::pair{"eval", &eval_lines}}) {
            std::string path = zfs::join_native(zfs::join_native(all.c.native_target, split), "labels.txt");
            if ((error = zfs::write_whole_file(path, *lines)) != 0) {
                failed_path = path;
                return;
            }
        }
    });
    co_await std::move(writing);
    if (error != 0) {
        raise_txt_failure(zrt::import("builtins").attr("OSError")(error, zrt::global("os").attr("strerror")(error),
                                                                  zrt::fsdecode(failed_path)),
                          zrt::fsdecode(failed_path));
    }
    co_return py::none();
}

// The character dictionary, one entry of the word list a line.
void write_dictionary(const Conversion &c) {
    py::list entries_text;
    for (py::handle entry : zrt::global("english_dictionary")) {
        entries_text.append(py::str(entry) + py::str("\n"));
    }
    py::object dictionary = zrt::global("system").attr("join_paths")(c.target, "dictionary.txt");
    try {
        py::object file = zrt::import("builtins").attr("open")(dictionary, "w");
        try {
            file.attr("write")(py::str("").attr("join")(entries_text));
        } catch (...) {
            try {
                file.attr("close")();
            } catch (py::error_already_set &) {
                // The write's failure is the one to report.
            }
            throw;
        }
        file.attr("close")(); // a full disk often shows only here, at the flush
    } catch (py::error_already_set &err) {
        if (!err.matches(PyExc_OSError)) {
            throw;
        }
        raise_txt_failure(zrt::exception_of(err), dictionary);
    }
}

} // namespace

zrt::Coro convert_to_paddle_ocr(Conversion c) {
    zrt::global("log").attr("info")("translating dataset to PaddleOCR format...");
    // The bar's library comes in while the tree is walked (or while the
    // images are cut).
    ConverterStart start = start_converter(c, {"asyncio", "log", "io_operations", "system"}, {"tqdm"});
    Examples all(c, start);
    co_await find_all(all);
    py::object bar = co_await cut_examples(all, std::exchange(start.libraries, py::none()));
    std::vector<std::size_t> second;
    co_await read_deferred(all, second);
    if (!second.empty()) {
        try {
            co_await cut_again(all, second);
        } catch (...) {
            bar.attr("close")();
            throw;
        }
    }
    bar.attr("close")();
    co_await tell_results(all);
    co_await write_label_lists(all);
    write_dictionary(c);
    co_return py::none();
}

} // namespace zimra_dataset_setup
