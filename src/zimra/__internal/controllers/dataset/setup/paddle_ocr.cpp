// The PaddleOCR text-recognition layout: one crop image per labelled text box
// in "train" or "eval", a "labels.txt" per split pairing each crop with its
// text, and the character dictionary.
//
// Decoding dominates, so images are decoded, cut and encoded on one worker
// thread per processor, without the GIL, by the image library beside this
// module (paddle_images/), loaded on the first conversion. Each image's crops and
// lines are kept apart and put together in the order the images were found,
// so the files do not depend on which thread finished first.
#include "conversion.hpp"
#include "file_copies.hpp"
#include "folder_walks.hpp"
#include "names.hpp"
#include "worker_pool.hpp"

#include "paddle_images/paddle_images.h"

#include <nlohmann/json.hpp>

#include <dlfcn.h>

#include <climits>
#include <cmath>
#include <memory>
#include <unordered_map>

namespace zimra_dataset_setup {

namespace {

using json = nlohmann::json;

// The image library's functions, once loaded.
struct PaddleImages {
    // Each field's type comes from the library's header through decltype, which is never
    // evaluated, so a changed signature there reaches these pointers without linking this module
    // against the library.
    decltype(&zimra_paddle_images_one_thread) one_thread;
    decltype(&zimra_paddle_images_can_write) can_write;
    decltype(&zimra_paddle_images_decode) decode;
    decltype(&zimra_paddle_images_columns) columns;
    decltype(&zimra_paddle_images_rows) rows;
    decltype(&zimra_paddle_images_write_crop) write_crop;
    decltype(&zimra_paddle_images_free) free;
};

// The library lies beside this extension, in the wheel and in a development
// build alike. GIL held: one thread loads it.
const PaddleImages &paddle_images() {
    // Set only at the very end of a load that succeeded, so a load that threw leaves it null and
    // the next call starts over.
    static std::unique_ptr<PaddleImages> loaded;
    if (loaded) {
        return *loaded;
    }
    Dl_info self{};
    // dladdr is given this function's own address, so it reports the file this module was loaded
    // from, whatever the working folder is.
    if (dladdr(reinterpret_cast<void *>(&paddle_images), &self) == 0 || self.dli_fname == nullptr) {
        throw py::import_error("couldn't find where the dataset setup module lies");
    }
    std::string path = self.dli_fname;
    // Keeps everything up to and including the last slash: "/a/b/module.so" gives "/a/b/" and then
    // the library's file name. Without a slash, rfind gives npos, npos + 1 wraps to 0, and the
    // file name stands alone.
    path = path.substr(0, path.rfind('/') + 1) + ZIMRA_PADDLE_IMAGES_FILE;
    // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a conversion;
    // RTLD_LOCAL keeps the library's symbols out of those that other loaded modules resolve
    // against. The handle is never closed, as the stored pointers must stay valid for the life of
    // the process.
    void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char *why = dlerror();
        throw py::import_error("couldn't load the PaddleOCR image library: " + std::string(why ? why : path));
    }
    auto find = [&](const char *name) {
        void *symbol = dlsym(library, name);
        if (symbol == nullptr) {
            throw py::import_error("the PaddleOCR image library " + path + " lacks " + name);
        }
        return symbol;
    };
    // The version is compared before any other function is looked up: dlsym returns bare
    // addresses, so a library built from another header would be called with the wrong signatures
    // and nothing would notice.
    auto version = reinterpret_cast<decltype(&zimra_paddle_images_version)>(find("zimra_paddle_images_version"));
    if (version() != ZIMRA_PADDLE_IMAGES_VERSION) {
        throw py::import_error("the PaddleOCR image library " + path + " is of another version");
    }
    auto functions = std::make_unique<PaddleImages>();
// One name serves as both the symbol looked up and the type cast to, so the two cannot drift
// apart; a name the header does not declare fails to compile.
#define ZIMRA_FIND(field, name) functions->field = reinterpret_cast<decltype(&name)>(find(#name))
    ZIMRA_FIND(one_thread, zimra_paddle_images_one_thread);
    ZIMRA_FIND(can_write, zimra_paddle_images_can_write);
    ZIMRA_FIND(decode, zimra_paddle_images_decode);
    ZIMRA_FIND(columns, zimra_paddle_images_columns);
    ZIMRA_FIND(rows, zimra_paddle_images_rows);
    ZIMRA_FIND(write_crop, zimra_paddle_images_write_crop);
    ZIMRA_FIND(free, zimra_paddle_images_free);
#undef ZIMRA_FIND
    loaded = std::move(functions);
    return *loaded;
}

// Carries the free function along because its address is known only once the library is loaded.
// unique_ptr does not call its deleter on a null pointer, so an image that failed to decode needs
// no check here.
struct ImageDeleter {
    decltype(&zimra_paddle_images_free) free;
    void operator()(zimra_paddle_image *image) const { free(image); }
};
using ImagePtr = std::unique_ptr<zimra_paddle_image, ImageDeleter>;

// One image and the label file of the same stem. `image` and `label` are native paths that stay
// empty until the walk meets such a file, and an example lacking either is not converted.
// `extension` keeps its dot and is reused for the crops' names.
struct Example {
    std::string stem;
    std::string image;
    std::string label;
    std::string extension;
    bool train = false;
};

// What one worker leaves behind for one example. The worker touches nothing but its own result,
// and convert_now reads them all once the threads are done. `failure` is a Python object, so it
// may be set or dropped only with the GIL held; null means no failure.
struct ExampleResult {
    std::string lines;
    std::vector<std::string> notices; // error lines, printed in example order
    py::object failure;               // the exception that ends the conversion
};

// Goes through os.fsdecode because a path may hold bytes that are not UTF-8: they become surrogate
// escapes, where a plain conversion to a Python string would throw. Needs the GIL.
py::object text_of(const std::string &native) {
    return zrt::import("os").attr("fsdecode")(py::bytes(native));
}

// A Python value as JSON, for label files that only Python's reader takes
// (NaN, Infinity).
json json_of(py::handle value) {
    if (value.is_none()) {
        return nullptr;
    }
    // Must come before the integer check: Python's bool is a subclass of int, so True would
    // otherwise turn into the number 1.
    if (PyBool_Check(value.ptr())) {
        return value.ptr() == Py_True;
    }
    if (PyLong_Check(value.ptr())) {
        int overflow = 0;
        // An integer beyond 64 bits sets `overflow` without raising, and is then kept as a double,
        // losing its low digits.
        long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (overflow == 0) {
            return number;
        }
        return PyLong_AsDouble(value.ptr());
    }
    if (PyFloat_Check(value.ptr())) {
        return PyFloat_AS_DOUBLE(value.ptr());
    }
    if (PyUnicode_Check(value.ptr())) {
        // The inverse of text_of's fsdecode: surrogate escapes turn back into the bytes they stood
        // for.
        return zrt::import("os").attr("fsencode")(value).cast<std::string>();
    }
    if (PyDict_Check(value.ptr())) {
        json object = json::object();
        for (auto item : py::reinterpret_borrow<py::dict>(value)) {
            // Keys are turned into text, since JSON objects take no others; of two keys with the
            // same text, such as 1 and "1", the later one wins.
            object[py::str(item.first).cast<std::string>()] = json_of(item.second);
        }
        return object;
    }
    // Whatever is left is iterated as a list. A value that cannot be iterated raises, and
    // convert_example catches that as the example's failure.
    json array = json::array();
    for (py::handle item : value) {
        array.push_back(json_of(item));
    }
    return array;
}

// Hands a value to Python by way of JSON text. Bytes that are not UTF-8 are replaced in the dump,
// which would otherwise throw a C++ exception. Needs the GIL.
py::object python_of(const json &value) {
    return zrt::import("json").attr("loads")(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

// int(value) as Python gives it, clamped to what a crop can use.
bool integer_of(const json &value, long long &out, py::object &failure) {
    switch (value.type()) {
    case json::value_t::boolean:
        out = value.get<bool>();
        return true;
    case json::value_t::number_integer:
        out = value.get<long long>();
        return true;
    case json::value_t::number_unsigned: {
        auto number = value.get<unsigned long long>();
        out = number > static_cast<unsigned long long>(LLONG_MAX) ? LLONG_MAX : static_cast<long long>(number);
        return true;
    }
    case json::value_t::number_float: {
        double number = value.get<double>();
        if (std::isfinite(number)) {
            // Truncates toward zero as int() does: 2.9 gives 2 and -2.9 gives -2. The bounds lie
            // just inside the range of long long, about 9.22e18, because casting a double outside
            // that range is undefined.
            double whole = std::trunc(number);
            out = whole >= 9.2e18 ? LLONG_MAX : whole <= -9.2e18 ? LLONG_MIN : static_cast<long long>(whole);
            return true;
        }
        break;
    }
    default:
        break;
    }
    // Texts of digits and everything else: Python's int() decides.
    py::gil_scoped_acquire gil;
    try {
        // A text such as "12" gives 12 here, while "a", null or a list makes int() raise, and that
        // exception becomes the failure.
        py::object number = zrt::import("builtins").attr("int")(python_of(value));
        int overflow = 0;
        out = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
        if (overflow != 0) {
            out = overflow > 0 ? LLONG_MAX : LLONG_MIN;
        }
        return true;
    } catch (py::error_already_set &err) {
        failure = zrt::exception_of(err);
        return false;
    }
}

// Adds a box's position and size, either of which may already be clamped to the ends of long long.
// A sum overflows only when both have the same sign, so the sign of `b` alone tells which end to
// return.
long long saturating_add(long long a, long long b) {
    long long sum;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? LLONG_MAX : LLONG_MIN;
    }
    return sum;
}

// Takes the GIL itself, so the workers can call it as they are; `type` is one of Python's built-in
// exception classes.
void fail(ExampleResult &result, py::handle type, const std::string &message) {
    py::gil_scoped_acquire gil;
    result.failure = py::reinterpret_borrow<py::object>(type)(message);
}

// Runs on a worker thread without the GIL and takes it just around each use of Python. A problem
// with one text box, or an image that cannot be decoded, adds a notice and skips; a malformed
// label file or an unwritable crop sets `failure` and stops. The caller makes sure that both paths
// are set.
void convert_example(const PaddleImages &images, const Example &example, const std::string &target,
                     ExampleResult &result) {
    std::string content;
    json labels;
    if (int error = read_whole_file(example.label, content)) {
        py::gil_scoped_acquire gil;
        result.failure = zrt::import("builtins").attr("OSError")(
            error, zrt::import("os").attr("strerror")(error), text_of(example.label));
        return;
    }
    // Parses without exceptions: bad input comes back as a discarded value. The byte order mark
    // needs its own test below, since this parser skips one without complaint.
    labels = json::parse(content, nullptr, false);
    if (labels.is_discarded() || content.rfind("\xEF\xBB\xBF", 0) == 0) {
        // Python's reader decides: its error, or the values it accepts.
        py::gil_scoped_acquire gil;
        try {
            labels = json_of(zrt::global("io_operations").attr("get_json_data_from_file")(text_of(example.label)));
        } catch (py::error_already_set &err) {
            result.failure = zrt::exception_of(err);
            return;
        }
    }
    if (!labels.is_array()) {
        fail(result, PyExc_TypeError, "the label file " + example.label + " does not hold a list");
        return;
    }
    const std::string split = example.train ? "train" : "eval";
    ImagePtr image(nullptr, ImageDeleter{images.free});
    long long columns = 0, rows = 0;
    bool looked_at_image = false;
    // Advances only once a crop is written, so the crops are numbered without gaps, while
    // `position` counts every entry and names the box in messages. If the first of three boxes has
    // no text, the other two become crops 1 and 2, reported as boxes 2 and 3.
    long crop_number = 1;
    std::size_t position = 0;
    for (const json &label : labels) {
        ++position;
        std::string where = "text box " + std::to_string(position) + " of " + example.label;
        if (!label.is_object()) {
            fail(result, PyExc_TypeError, where + " is not an object");
            return;
        }
        auto text = label.find("text");
        // A text that is not a string counts as no text.
        if (text == label.end() || !text->is_string() || text->get_ref<const std::string &>().empty()) {
            continue;
        }
        const std::string &words = text->get_ref<const std::string &>();
        // labels.txt holds one crop per line with a tab after the name, so any of these characters
        // in the text would break the line apart.
        if (words.find_first_of("\t\r\n") != std::string::npos) {
            result.notices.push_back(where + " holds a tab or a line break, which labels.txt cannot carry: skipped");
            continue;
        }
        // The image is decoded at the first box with a usable text, and only once. A label file
        // without such a box costs no decoding and gives no notice about its image.
        if (!looked_at_image) {
            looked_at_image = true;
            if (!images.can_write(example.extension.c_str())) {
                result.notices.push_back("no image writer for the extension \"" + example.extension +
                                         "\" of " + example.image + ": its text boxes are skipped");
                return;
            }
            image.reset(images.decode(example.image.c_str()));
            if (!image) {
                result.notices.push_back("couldn't decode " + example.image + ": its text boxes are skipped");
                return;
            }
            columns = images.columns(image.get());
            rows = images.rows(image.get());
        }
        long long box[4];
        const char *keys[4] = {"x", "y", "width", "height"};
        for (int i = 0; i < 4; ++i) {
            auto value = label.find(keys[i]);
            if (value == label.end()) {
                py::gil_scoped_acquire gil;
                result.failure = zrt::import("builtins").attr("KeyError")(keys[i]);
                return;
            }
            py::object failure;
            if (!integer_of(*value, box[i], failure)) {
                // `failure` is declared outside this GIL scope and so destroyed after it. Moving
                // it out leaves it empty, and its destruction then touches no Python object.
                py::gil_scoped_acquire gil;
                result.failure = std::move(failure);
                return;
            }
        }
        // Cut to the image's edges; a box with nothing left is no crop.
        long long left = std::clamp<long long>(box[0], 0, columns);
        long long top = std::clamp<long long>(box[1], 0, rows);
        long long right = std::clamp<long long>(saturating_add(box[0], box[2]), left, columns);
        long long bottom = std::clamp<long long>(saturating_add(box[1], box[3]), top, rows);
        if (right <= left || bottom <= top) {
            result.notices.push_back(where + " lies outside its image: skipped");
            continue;
        }
        std::string name = example.stem + "-" + std::to_string(crop_number) + example.extension;
        std::string path = join_native(join_native(target, split), name);
        char reason_text[1024];
        bool written = images.write_crop(image.get(), static_cast<int>(left), static_cast<int>(top),
                                         static_cast<int>(right), static_cast<int>(bottom), path.c_str(),
                                         reason_text, sizeof reason_text) != 0;
        std::string reason = reason_text;
        if (!written) {
            // A crop missing behind its labels.txt line would spoil training.
            fail(result, PyExc_OSError, "couldn't write the crop " + path + (reason.empty() ? "" : ": " + reason));
            return;
        }
        // Added only after the crop is on disk, so no line names a missing file. The text follows
        // a tab and a space, as in "page-1.png", tab, space, "hello".
        result.lines += name;
        result.lines += "\t ";
        result.lines += words;
        result.lines += '\n';
        ++crop_number;
    }
}

void write_or_raise(const std::string &path, const std::string &content) {
    if (int error = write_whole_file(path, content)) {
        // Python's OSError picks its subclass from the error number, so a missing folder, for
        // example, surfaces as FileNotFoundError.
        py::object cause = zrt::import("builtins").attr("OSError")(
            error, zrt::import("os").attr("strerror")(error), text_of(path));
        zrt::raise(cause);
    }
}

} // namespace

namespace {

void convert_now(const Conversion &request) {
    const py::object &target = request.target;
    py::object log = zrt::global("log");
    py::object io_operations = zrt::global("io_operations");
    py::object join_paths = zrt::global("system").attr("join_paths");
    log.attr("info")("translating dataset to PaddleOCR format...");
    // Loaded here, with the GIL held and before any thread starts; the workers share the
    // reference. A library that cannot load also stops the conversion before it creates a folder.
    const PaddleImages &images = paddle_images();
    py::print(py::arg("flush") = true);
    io_operations.attr("create_folder_if_it_doesnt_exist")(join_paths(target, "train"));
    io_operations.attr("create_folder_if_it_doesnt_exist")(join_paths(target, "eval"));

    const std::string &native_source = request.native_source;
    const std::string &native_target = request.native_target;
    std::vector<WalkEntry> entries;
    if (auto failed = walk_tree(native_source, entries)) {
        py::object cause = zrt::import("builtins").attr("OSError")(
            failed->error, zrt::import("os").attr("strerror")(failed->error), text_of(failed->path));
        zrt::raise(cause);
    }

    // One example per stem, in the order the stems are first met; a later
    // image or label file of a stem replaces the earlier one.
    std::vector<Example> examples;
    std::unordered_map<std::string, std::size_t> by_stem;
    zrt::Confinement confinement(native_source);
    for (const WalkEntry &entry : entries) {
        if (!is_regular_file(entry.path)) {
            continue;
        }
        if (confinement.leads_outside(entry.path)) {
            log.attr("error")(text_of(entry.path + " leads outside the input folder: skipped"));
            continue;
        }
        auto [stem, suffix] = pathlib_stem_suffix(entry.name);
        if (suffix != ".json" && entry.name.find_first_of("\t\r\n") != std::string::npos) {
            // Crops are named after their image: labels.txt could not carry the name.
            log.attr("error")(py::str("{!r} has a tab or a line break in its name, which labels.txt cannot "
                                      "carry: skipped")
                                  .attr("format")(text_of(entry.path)));
            continue;
        }
        if (suffix == ".json" && stem == "classes") {
            continue;
        }
        auto found = by_stem.find(stem);
        if (found == by_stem.end()) {
            // The map stores the index that the push_back below fills. Indexes stay valid as the
            // vector grows, which pointers to its elements would not; for the same reason the
            // reference further down is taken only after the push_back.
            found = by_stem.emplace(stem, examples.size()).first;
            examples.push_back(Example{stem, "", "", "", false});
        }
        Example &example = examples[found->second];
        // Stems are matched without their folders, so "a/page.png" pairs with "b/page.json". Any
        // regular file without the ".json" suffix counts as an image here; whether it can be
        // decoded shows later.
        if (suffix == ".json") {
            example.label = entry.path;
        } else {
            example.image = entry.path;
            example.extension = suffix;
            // Judged on the path inside the dataset: a folder named "train"
            // above the dataset says nothing about its images.
            example.train = ("/" + entry.relative).find("train/") != std::string::npos;
        }
    }

    // The images are spread over the threads already: OpenCV's own
    // parallel loops would only contend with them.
    images.one_thread();
    // Sized up front so that each index has a slot of its own: workers write without a lock and
    // nothing moves underneath them.
    std::vector<ExampleResult> results(examples.size());
    std::atomic<std::size_t> done{0};
    std::size_t shown = 0;
    py::object bar = zrt::global("tqdm")(py::arg("total") = examples.size());
    try {
        run_parallel(
            examples.size(), usable_cpus(),
            [&](std::size_t index) {
                const Example &example = examples[index];
                // An example with only an image or only a label file is passed over without a
                // message, but still counted, so that the bar can reach its total.
                if (!example.image.empty() && !example.label.empty()) {
                    convert_example(images, example, native_target, results[index]);
                }
                done.fetch_add(1, std::memory_order_relaxed);
            },
            [&] {
                // The workers only raise the counter; the bar is a Python object and is updated
                // here alone, by the difference since the last call. Relaxed order is enough, as
                // the count guards no other data.
                std::size_t now = done.load(std::memory_order_relaxed);
                if (now > shown) {
                    bar.attr("update")(now - shown);
                    shown = now;
                }
            });
    } catch (...) {
        bar.attr("close")();
        throw;
    }
    bar.attr("close")();

    std::string train_lines;
    std::string eval_lines;
    // Walks the results in example order, so messages and lines come out the same whatever the
    // threads did. An example's notices are logged before its failure is raised, and the first
    // failure ends the loop before either labels.txt is written, though crops may already lie in
    // the folders.
    for (std::size_t i = 0; i < examples.size(); ++i) {
        for (const std::string &notice : results[i].notices) {
            log.attr("error")(text_of(notice));
        }
        if (results[i].failure) {
            zrt::raise(results[i].failure);
        }
        (examples[i].train ? train_lines : eval_lines) += results[i].lines;
    }
    py::print(py::arg("flush") = true);
    write_or_raise(join_native(join_native(native_target, "train"), "labels.txt"), train_lines);
    write_or_raise(join_native(join_native(native_target, "eval"), "labels.txt"), eval_lines);

    py::list entries_text;
    // One dictionary entry per line, in the order in which the list gives them, the last line
    // ended as well.
    for (py::handle entry : zrt::global("english_dictionary")) {
        entries_text.append(py::str(entry) + py::str("\n"));
    }
    py::object file = zrt::import("builtins").attr("open")(join_paths(target, "dictionary.txt"), "w");
    try {
        file.attr("write")(py::str("").attr("join")(entries_text));
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
}

} // namespace

zrt::Coro convert_to_paddle_ocr(Conversion conversion) {
    // Runs to its end without awaiting anything, so the event loop serves no other task meanwhile.
    // The conversion is taken by value and lives in the coroutine's own frame.
    convert_now(conversion);
    co_return py::none();
}

} // namespace zimra_dataset_setup
