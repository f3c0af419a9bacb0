// The YOLO Darknet and YOLOv8 layouts: per split, a copy of the images and
// one text file of normalised boxes (and keypoints) per labelled image.
//
// The work is disk work, so it runs on worker threads without the GIL: the
// image folder is copied file by file with the kernel's copy, and label files
// are read, parsed and written natively. Labels that the native reader does
// not take as plainly well-formed (a number given as text, a missing key, an
// unknown class, an image header it cannot read...) are left to a reference
// path on Python objects, which gives exactly the result or the error that
// the straightforward Python conversion gives. Results are then settled in
// listing order, so the first failure in that order is the one raised.
#include "conversion.hpp"
#include "file_copies.hpp"
#include "image_headers.hpp"
#include "names.hpp"
#include "number_text.hpp"
#include "worker_pool.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <variant>

namespace zimra_dataset_setup {

namespace {

using json = nlohmann::json;

const char *folder_word(Layout layout) {
    return layout == Layout::yolov8 ? "yolo_v8" : "yolo_darknet";
}

// A class id as a dictionary key compares in Python: numbers by value
// (1 == 1.0 == True), texts by text, and never a number with a text.
using ClassKey = std::variant<std::monostate, long long, double, std::string>;

// Whole numbers and doubles hold integers exactly up to 2**53.
constexpr double exact_limit = 9007199254740992.0;

std::optional<ClassKey> number_key(double value) {
    if (std::isnan(value)) {
        return std::nullopt; // a NaN key never equals another NaN
    }
    if (std::trunc(value) == value && std::fabs(value) < 9.2e18) {
        return ClassKey(static_cast<long long>(value));
    }
    return ClassKey(value);
}

std::optional<ClassKey> key_of(py::handle id) {
    if (id.is_none()) {
        return ClassKey(std::monostate{});
    }
    if (PyBool_Check(id.ptr())) {
        return ClassKey(static_cast<long long>(id.ptr() == Py_True));
    }
    if (PyLong_CheckExact(id.ptr())) {
        int overflow = 0;
        long long value = PyLong_AsLongLongAndOverflow(id.ptr(), &overflow);
        if (overflow != 0) {
            return std::nullopt;
        }
        return ClassKey(value);
    }
    if (PyFloat_CheckExact(id.ptr())) {
        return number_key(PyFloat_AS_DOUBLE(id.ptr()));
    }
    if (PyUnicode_CheckExact(id.ptr())) {
        Py_ssize_t size = 0;
        const char *text = PyUnicode_AsUTF8AndSize(id.ptr(), &size);
        if (text == nullptr) {
            PyErr_Clear();
            return std::nullopt;
        }
        return ClassKey(std::string(text, static_cast<std::size_t>(size)));
    }
    return std::nullopt;
}

std::optional<ClassKey> key_of(const json &id) {
    switch (id.type()) {
    case json::value_t::null:
        return ClassKey(std::monostate{});
    case json::value_t::boolean:
        return ClassKey(static_cast<long long>(id.get<bool>()));
    case json::value_t::number_integer:
        return ClassKey(id.get<long long>());
    case json::value_t::number_unsigned: {
        auto value = id.get<unsigned long long>();
        if (value > 9223372036854775807ULL) {
            return std::nullopt;
        }
        return ClassKey(static_cast<long long>(value));
    }
    case json::value_t::number_float:
        return number_key(id.get<double>());
    case json::value_t::string:
        return ClassKey(id.get<std::string>());
    default:
        return std::nullopt;
    }
}

// A JSON number as the double Python's arithmetic would use for it, when
// that is exact; false sends the label to the reference path.
bool real_of(const json &value, double &out) {
    switch (value.type()) {
    case json::value_t::boolean:
        out = value.get<bool>() ? 1.0 : 0.0;
        return true;
    case json::value_t::number_integer: {
        auto v = value.get<long long>();
        out = static_cast<double>(v);
        return std::fabs(out) <= exact_limit;
    }
    case json::value_t::number_unsigned: {
        auto v = value.get<unsigned long long>();
        out = static_cast<double>(v);
        return out <= exact_limit;
    }
    case json::value_t::number_float:
        out = value.get<double>();
        return std::isfinite(out);
    default:
        return false;
    }
}

// int(visible) as text: true 1, false 0, reals truncated toward zero.
bool visibility_of(const json &value, std::string &out) {
    switch (value.type()) {
    case json::value_t::boolean:
        out = value.get<bool>() ? "1" : "0";
        return true;
    case json::value_t::number_integer:
        out = std::to_string(value.get<long long>());
        return true;
    case json::value_t::number_unsigned:
        out = std::to_string(value.get<unsigned long long>());
        return true;
    case json::value_t::number_float: {
        double v = value.get<double>();
        if (!std::isfinite(v) || std::fabs(v) >= 9.2e18) {
            return false;
        }
        out = std::to_string(static_cast<long long>(std::trunc(v)));
        return true;
    }
    default:
        return false;
    }
}

const json *member(const json &object, const char *key) {
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

struct Numbering {
    Layout layout;
    std::map<ClassKey, long long> class_numbers;
    py::object class_id_mapping; // the same numbering as a Python dictionary
};

// One label as its line, or false when the native reader leaves it to the
// reference path.
bool native_line(const Numbering &conversion, const json &label, double width, double height,
                 std::string &line) {
    if (!label.is_object()) {
        return false;
    }
    const json *class_id = member(label, "class_id");
    if (class_id == nullptr) {
        return false;
    }
    auto key = key_of(*class_id);
    if (!key) {
        return false;
    }
    auto number = conversion.class_numbers.find(*key);
    if (number == conversion.class_numbers.end()) {
        return false;
    }
    double box[4];
    const char *names[4] = {"x", "y", "width", "height"};
    for (int i = 0; i < 4; ++i) {
        const json *value = member(label, names[i]);
        if (value == nullptr || !real_of(*value, box[i])) {
            return false;
        }
    }
    if (!(box[2] > 0 && box[3] > 0)) {
        return false; // skipped with its notice by the reference path
    }
    double shown[4] = {(box[0] + box[2] / 2) / width, (box[1] + box[3] / 2) / height, box[2] / width,
                       box[3] / height};
    line = std::to_string(number->second);
    for (double value : shown) {
        if (!std::isfinite(value)) {
            return false;
        }
        line += ' ';
        line += float_repr(value);
    }
    if (conversion.layout == Layout::yolo_darknet) {
        return true;
    }
    const json *keypoints = member(label, "keypoints");
    if (keypoints == nullptr || !keypoints->is_array()) {
        return false;
    }
    line += ' ';
    bool first = true;
    for (const json &point : *keypoints) {
        if (!point.is_object()) {
            return false;
        }
        const json *x = member(point, "x");
        const json *y = member(point, "y");
        const json *visible = member(point, "visible");
        double px = 0, py_ = 0;
        std::string shown;
        if (x == nullptr || y == nullptr || visible == nullptr || !real_of(*x, px) ||
            !real_of(*y, py_) || !visibility_of(*visible, shown)) {
            return false;
        }
        if (!first) {
            line += ' ';
        }
        first = false;
        if (!std::isfinite(px / width) || !std::isfinite(py_ / height)) {
            return false;
        }
        line += float_repr(px / width);
        line += ' ';
        line += float_repr(py_ / height);
        line += ' ';
        line += shown;
    }
    return true;
}

// left_out: the image is neither copied nor labelled.
enum class Outcome { unlabelled, labelled, deferred, write_failed, left_out };

struct EntryResult {
    Outcome outcome = Outcome::unlabelled;
    long keypoints = -1; // keypoints of the first label of a non-empty list
    int error = 0;
    std::string text; // kept for a failed write, to be written again and reported
    std::string notice; // an error line about this image, printed in listing order
};

struct Split {
    std::string name;
    py::object source_images;
    py::object source_labels;
    py::object target_labels;
    std::string native_source_images;
    std::string native_source_labels;
    std::string native_target_labels;
    py::list entries;
    std::vector<std::string> names;
    std::vector<bool> last_of_stem; // only the last image of a stem writes its file
    const zrt::Confinement *confinement = nullptr;
};

void convert_entry(const Numbering &conversion, const Split &split, std::size_t index,
                   EntryResult &result) {
    const std::string &name = split.names[index];
    std::string image_path = join_native(split.native_source_images, name);
    if (split.confinement->leads_outside(image_path)) {
        result.outcome = Outcome::left_out;
        result.notice = image_path + " leads outside the input folder: skipped";
        return;
    }
    std::string stem(splitext_stem(name));
    std::string label_path = join_native(split.native_source_labels, stem + ".json");
    if (!is_regular_file(label_path)) {
        return;
    }
    if (split.confinement->leads_outside(label_path)) {
        result.notice = label_path + " leads outside the input folder: skipped";
        return;
    }
    std::string content;
    result.outcome = Outcome::deferred;
    if (read_whole_file(label_path, content) != 0 || content.rfind("\xEF\xBB\xBF", 0) == 0) {
        return; // the reference path reports it (a BOM is no JSON to Python)
    }
    json labels = json::parse(content, nullptr, false);
    if (labels.is_discarded() || !labels.is_array()) {
        return;
    }
    std::string text;
    if (!labels.empty()) {
        auto size = image_header_size(join_native(split.native_source_images, name));
        if (!size || size->first <= 0 || size->second <= 0) {
            return;
        }
        double width = static_cast<double>(size->first);
        double height = static_cast<double>(size->second);
        std::string line;
        for (const json &label : labels) {
            if (!native_line(conversion, label, width, height, line)) {
                return;
            }
            if (!text.empty()) {
                text += '\n';
            }
            text += line;
        }
        if (conversion.layout == Layout::yolov8) {
            result.keypoints = static_cast<long>(labels.front()["keypoints"].size());
        }
    }
    result.outcome = Outcome::labelled;
    if (!text.empty() && split.last_of_stem[index]) {
        result.error = write_whole_file(join_native(split.native_target_labels, stem + ".txt"), text);
        if (result.error != 0) {
            result.outcome = Outcome::write_failed;
            result.text = std::move(text);
        }
    }
}

// The conversion of one image on Python objects, step by step as the layout
// is defined, for what the native reader leaves to it; every fault is named
// by file and label. Returns the file's text (None when no line), sets the
// keypoint count when the label list is not empty, and leaves the image out
// when its size cannot be read.
struct ReferenceResult {
    py::object text = py::none();
    long keypoints = -1;
    bool left_out = false;
    py::list notices;
};

[[noreturn]] void label_fault(py::handle where, const char *what, py::handle value = py::handle()) {
    py::str message = py::str("{}: {}").attr("format")(where, what);
    if (value) {
        message = py::str("{} ({!r})").attr("format")(message, value);
    }
    zrt::raise_new(PyExc_ValueError, message);
}

// A label number as Python's arithmetic takes it: int, float or bool, finite.
py::object label_number(py::handle where, py::handle owner, const char *key) {
    py::object value = owner[py::str(key)];
    bool number = PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr());
    if (!number) {
        label_fault(where, (std::string(key) + " is not a number").c_str(), value);
    }
    if (PyFloat_Check(value.ptr()) && !std::isfinite(PyFloat_AS_DOUBLE(value.ptr()))) {
        label_fault(where, (std::string(key) + " is not a finite number").c_str(), value);
    }
    return value;
}

void require_keys(py::handle where, py::handle owner, std::initializer_list<const char *> keys) {
    for (const char *key : keys) {
        if (!zrt::truthy(owner.attr("__contains__")(py::str(key)))) {
            label_fault(where, (std::string("missing key '") + key + "'").c_str());
        }
    }
}

// The quotient as its text; a result too large for a float ends the
// translation like a non-finite input does.
py::str ratio(py::handle where, const std::function<py::object()> &compute) {
    py::object value;
    try {
        value = compute();
    } catch (py::error_already_set &err) {
        if (!err.matches(PyExc_OverflowError)) {
            throw;
        }
        label_fault(where, "a number is too large");
    }
    if (!std::isfinite(value.cast<double>())) {
        label_fault(where, "a number is too large");
    }
    return py::str(value);
}

ReferenceResult reference_entry(const Numbering &conversion, const Split &split, py::handle entry) {
    ReferenceResult result;
    py::object io_info = zrt::global("io_info");
    py::object join_paths = zrt::global("system").attr("join_paths");
    py::object full_name = io_info.attr("decode_file_name")(entry);
    py::object stem = io_info.attr("get_file_name")(full_name);
    py::object label_path = join_paths(split.source_labels, stem + py::str(".json"));
    if (!zrt::truthy(io_info.attr("file_exists")(label_path))) {
        return result;
    }
    py::object labels = zrt::global("io_operations").attr("get_json_data_from_file")(label_path);
    if (!py::isinstance<py::list>(labels)) {
        zrt::raise_new(PyExc_ValueError, py::str("{} does not hold a list of labels").attr("format")(label_path));
    }
    if (py::len(labels) == 0) {
        return result;
    }
    py::object image_path = join_paths(split.source_images, full_name);
    py::object width;
    py::object height;
    try {
        py::object size = io_info.attr("get_image_size")(image_path);
        width = size[py::int_(0)];
        height = size[py::int_(1)];
    } catch (py::error_already_set &err) {
        if (!zrt::is_ordinary(err)) {
            throw;
        }
    }
    if (!width || !height || !py::isinstance<py::int_>(width) || !py::isinstance<py::int_>(height) ||
        width.cast<long long>() <= 0 || height.cast<long long>() <= 0) {
        result.left_out = true;
        result.notices.append(py::str("couldn't read the size of the image {}: skipped").attr("format")(image_path));
        return result;
    }
    py::object two = py::int_(2);
    py::object zero = py::int_(0);
    py::list lines;
    long position = 0;
    for (py::handle label : labels) {
        ++position;
        py::str where = py::str("label {} of {}").attr("format")(position, label_path);
        if (!py::isinstance<py::dict>(label)) {
            label_fault(where, "a label that is not an object", label);
        }
        require_keys(where, label, {"class_id", "x", "y", "width", "height"});
        py::object class_id = label[py::str("class_id")];
        py::object number;
        try {
            number = conversion.class_id_mapping[class_id];
        } catch (py::error_already_set &err) {
            if (!err.matches(PyExc_KeyError) && !err.matches(PyExc_TypeError)) {
                throw;
            }
            label_fault(where, "unknown class id", class_id);
        }
        py::object x = label_number(where, label, "x");
        py::object y = label_number(where, label, "y");
        py::object box_width = label_number(where, label, "width");
        py::object box_height = label_number(where, label, "height");
        if (conversion.layout == Layout::yolov8) {
            require_keys(where, label, {"keypoints"});
        }
        if (!(box_width > zero) || !(box_height > zero)) {
            result.notices.append(where + py::str(": its width or height is 0 or less: skipped"));
            continue;
        }
        py::list fields;
        fields.append(py::str(number));
        fields.append(ratio(where, [&] { return (x + box_width / two) / width; }));
        fields.append(ratio(where, [&] { return (y + box_height / two) / height; }));
        fields.append(ratio(where, [&] { return box_width / width; }));
        fields.append(ratio(where, [&] { return box_height / height; }));
        py::str line = py::str(" ").attr("join")(fields);
        if (conversion.layout == Layout::yolov8) {
            py::object points = label[py::str("keypoints")];
            if (!py::isinstance<py::list>(points)) {
                label_fault(where, "keypoints is not a list", points);
            }
            py::list triples;
            long point_position = 0;
            for (py::handle point : points) {
                ++point_position;
                py::str point_where = py::str("keypoint {} of {}").attr("format")(point_position, where);
                if (!py::isinstance<py::dict>(point)) {
                    label_fault(point_where, "a keypoint that is not an object", point);
                }
                require_keys(point_where, point, {"x", "y", "visible"});
                py::object point_x = label_number(point_where, point, "x");
                py::object point_y = label_number(point_where, point, "y");
                py::str shown_x = ratio(point_where, [&] { return point_x / width; });
                py::str shown_y = ratio(point_where, [&] { return point_y / height; });
                py::object visible;
                try {
                    visible = zrt::import("builtins").attr("int")(point[py::str("visible")]);
                } catch (py::error_already_set &err) {
                    if (!zrt::is_ordinary(err)) {
                        throw;
                    }
                    label_fault(point_where, "visible is not a whole number", point[py::str("visible")]);
                }
                triples.append(py::str("{} {} {}").attr("format")(shown_x, shown_y, visible));
            }
            line = line + py::str(" ") + py::str(" ").attr("join")(triples);
        }
        lines.append(line);
    }
    if (conversion.layout == Layout::yolov8) {
        py::object first = labels[py::int_(0)];
        result.keypoints = static_cast<long>(py::len(first[py::str("keypoints")]));
    }
    if (py::len(lines) > 0) {
        result.text = py::str("\n").attr("join")(lines);
    }
    return result;
}

[[noreturn]] void raise_copy_failure(const CopyFailure &failed, py::handle source,
                                     py::handle destination) {
    py::object builtins = zrt::import("builtins");
    py::object cause = builtins.attr("OSError")(failed.error, zrt::import("os").attr("strerror")(failed.error),
                                                zrt::import("os").attr("fsdecode")(py::bytes(failed.path)));
    py::object cls = zrt::global("io_exceptions").attr("FolderCopyError");
    zrt::raise_with_context(cls, cause,
                            py::str("couldn't copy folder from {} to {}").attr("format")(source, destination));
}

void convert_now(const Conversion &request) {
    Layout layout = request.layout;
    const py::object &source = request.source;
    const py::object &target = request.target;
    py::object system = zrt::global("system");
    py::object join_paths = system.attr("join_paths");
    py::object io_operations = zrt::global("io_operations");
    py::object io_info = zrt::global("io_info");
    py::object log = zrt::global("log");
    bool from_cli = request.from_cli;
    const py::str &dataset = request.dataset;

    py::object manifest = io_operations.attr("get_json_data_from_file")(join_paths(source, "manifest.json"));
    Numbering conversion{layout, {}, py::dict()};
    long long count = 0;
    for (py::handle entry : manifest[py::str("classes")]) {
        if (zrt::truthy(entry[py::str("is_superclass")])) {
            continue;
        }
        py::object id = entry[py::str("id")];
        conversion.class_id_mapping[id] = py::int_(count);
        if (auto key = key_of(id)) {
            conversion.class_numbers.emplace(*key, count);
        }
        ++count;
    }

    unsigned threads = std::min(32u, std::max(4u, 2 * usable_cpus()));
    zrt::Confinement confinement(request.native_source);
    long keypoints = -1;
    bool labelled = false;
    for (const char *split_name : {"train", "test", "valid"}) {
        py::object source_split = join_paths(source, split_name);
        py::object target_split = join_paths(target, split_name);
        io_operations.attr("create_folder_if_it_doesnt_exist")(target_split);
        if (from_cli) {
            log.attr("info")(py::str("copying dataset {} images to {} folder...").attr("format")(
                split_name, folder_word(layout)));
        } else {
            log.attr("info")(py::str("copying {} dataset {} images to {} folder...").attr("format")(
                dataset, split_name, folder_word(layout)));
        }
        Split split;
        split.name = split_name;
        split.confinement = &confinement;
        split.source_images = join_paths(source_split, "images");
        py::object target_images = join_paths(target_split, "images");
        if (!zrt::truthy(io_info.attr("folder_exists")(split.source_images))) {
            py::object cause = zrt::import("builtins").attr("FileNotFoundError")(
                ENOENT, zrt::import("os").attr("strerror")(ENOENT), split.source_images);
            zrt::raise_with_context(zrt::global("io_exceptions").attr("FolderCopyError"),
                                    cause, py::str("couldn't copy folder from {} to {}").attr("format")(
                                               split.source_images, target_images));
        }
        split.source_labels = join_paths(source_split, "labels");
        split.target_labels = join_paths(target_split, "labels");
        io_operations.attr("create_folder_if_it_doesnt_exist")(split.target_labels);
        split.entries = io_info.attr("list_folder")(split.source_images);
        split.native_source_images = to_native_path(split.source_images);
        split.native_source_labels = to_native_path(split.source_labels);
        split.native_target_labels = to_native_path(split.target_labels);
        std::unordered_map<std::string, std::size_t> last_index;
        for (py::handle entry : split.entries) {
            split.names.push_back(to_native_path(entry));
            last_index[std::string(splitext_stem(split.names.back()))] = split.names.size() - 1;
        }
        split.last_of_stem.resize(split.names.size());
        for (std::size_t i = 0; i < split.names.size(); ++i) {
            split.last_of_stem[i] = last_index[std::string(splitext_stem(split.names[i]))] == i;
        }

        if (from_cli) {
            log.attr("info")(py::str("translating dataset {} labels:").attr("format")(split_name));
        } else {
            log.attr("info")(py::str("translating {} dataset {} labels:").attr("format")(dataset, split_name));
        }
        py::print(py::arg("flush") = true);

        std::size_t labels_count = split.names.size();
        std::vector<EntryResult> results(labels_count);
        std::atomic<std::size_t> labels_done{0};
        py::object bar = zrt::global("tqdm")(py::arg("total") = labels_count);
        std::size_t shown = 0;
        run_parallel(
            labels_count, threads,
            [&](std::size_t index) {
                convert_entry(conversion, split, index, results[index]);
                labels_done.fetch_add(1, std::memory_order_relaxed);
            },
            [&] {
                std::size_t now = labels_done.load(std::memory_order_relaxed);
                if (now > shown) {
                    bar.attr("update")(now - shown);
                    shown = now;
                }
            });
        bar.attr("close")();
        py::print(py::arg("flush") = true);

        // Settle in listing order: the reference path for deferred images,
        // and failed writes done again so that their error is the file
        // operation's own. Images left out are not copied either.
        std::unordered_set<std::string> left_out;
        for (std::size_t i = 0; i < labels_count; ++i) {
            EntryResult &result = results[i];
            if (!result.notice.empty()) {
                log.attr("error")(zrt::import("os").attr("fsdecode")(py::bytes(result.notice)));
            }
            if (result.outcome == Outcome::deferred) {
                ReferenceResult found = reference_entry(conversion, split, split.entries[i]);
                for (py::handle notice : found.notices) {
                    log.attr("error")(notice);
                }
                result.keypoints = found.keypoints;
                if (found.left_out) {
                    result.outcome = Outcome::left_out;
                } else if (!found.text.is_none() && split.last_of_stem[i]) {
                    std::string stem(splitext_stem(split.names[i]));
                    io_operations.attr("save_to_txt_file")(
                        join_paths(split.target_labels,
                                   zrt::import("os").attr("fsdecode")(py::bytes(stem + ".txt"))),
                        found.text);
                }
            } else if (result.outcome == Outcome::write_failed) {
                std::string stem(splitext_stem(split.names[i]));
                io_operations.attr("save_to_txt_file")(
                    join_paths(split.target_labels,
                               zrt::import("os").attr("fsdecode")(py::bytes(stem + ".txt"))),
                    py::str(result.text));
            }
            if (result.outcome == Outcome::left_out) {
                left_out.insert(split.names[i]);
                continue;
            }
            if (result.keypoints >= 0) {
                keypoints = result.keypoints;
                labelled = true;
            }
        }

        TreeCopy copy;
        std::vector<std::string> copy_notices;
        if (auto failed = copy.plan(split.native_source_images, to_native_path(target_images), left_out,
                                    confinement, copy_notices)) {
            raise_copy_failure(*failed, split.source_images, target_images);
        }
        for (const std::string &notice : copy_notices) {
            log.attr("error")(zrt::import("os").attr("fsdecode")(py::bytes(notice)));
        }
        std::vector<std::optional<CopyFailure>> copy_failures(copy.file_count());
        run_parallel(
            copy.file_count(), threads,
            [&](std::size_t index) { copy_failures[index] = copy.copy_file(index); }, [] {});
        for (const auto &failed : copy_failures) {
            if (failed) {
                raise_copy_failure(*failed, split.source_images, target_images);
            }
        }
        if (auto failed = copy.finish()) {
            raise_copy_failure(*failed, split.source_images, target_images);
        }
    }

    const py::object &name = request.configuration_name;
    if (layout == Layout::yolo_darknet) {
        zrt::global("create_configuration_file")(manifest, name, target);
        return;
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
    zrt::global("create_yolov8_configuration_file")(manifest, name, target, kpt_shape, flip_idx);
}

} // namespace

zrt::Coro convert_to_yolo(Conversion conversion) {
    convert_now(conversion);
    co_return py::none();
}

} // namespace zimra_dataset_setup
