/*
 * Turns the box labels of one image into lines of text: class number, box centre and size as
 * fractions of the image, and for the keypoint layout the points after them. number_classes runs
 * first, because both readings look class ids up in the numbering it builds, one through native
 * keys and the other through a Python dictionary. native_lines works on parsed JSON and raises no
 * fault of its own: the first label it can't settle makes it return false for the whole list.
 * reference_lines does the same conversion with Python arithmetic, and also finds the label file
 * and the image size itself. Its checks run in an order that decides whether a label is skipped or
 * raises a ValueError, and native_line has to respect that order.
 */
#include "yolo_labels.hpp"

#include "image_kinds.hpp"
#include "number_text.hpp"
#include "skipped.hpp"

#include <zimra_fs/whole.hpp>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <initializer_list>

#include <zimra_runtime/errors.hpp>
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/python.hpp>

namespace zimra_dataset_setup {

namespace {

// Whole numbers and doubles hold integers exactly up to 2**53.
constexpr double exact_limit = 9007199254740992.0;

// Folds whole reals into the integer alternative, since std::variant compares the alternative
// before the value: without this, 3.0 and 3 would be different map keys. So 3.0 becomes the
// integer 3 and -0.0 becomes 0, while 2.5 stays a double.
std::optional<ClassKey> number_key(double value) {
    if (std::isnan(value)) {
        return std::nullopt; // a NaN key never equals another NaN
    }
    // The bound lies just under 2**63, about 9.223e18, so the cast is always defined. Infinity
    // passes the trunc test but fails this one, and stays a double.
    if (std::trunc(value) == value && std::fabs(value) < 9.2e18) {
        return ClassKey(static_cast<long long>(value));
    }
    return ClassKey(value);
}

// Gives the native key of a Python id, or nothing when the id has no plain native equivalent. The
// exact type checks turn away subclasses of int, float and str, which may define their own
// equality or hash.
std::optional<ClassKey> key_of(py::handle id) {
    if (id.is_none()) {
        return ClassKey(std::monostate{});
    }
    // bool is a subclass of int and so fails the exact int check below; it needs its own branch to
    // become 1 or 0.
    if (PyBool_Check(id.ptr())) {
        return ClassKey(static_cast<long long>(id.ptr() == Py_True));
    }
    if (PyLong_CheckExact(id.ptr())) {
        int overflow = 0;
        long long value = PyLong_AsLongLongAndOverflow(id.ptr(), &overflow);
        // On overflow the call returns -1 without raising, so only this flag tells a huge id from
        // a genuine -1.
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
            // Text holding a lone surrogate can't be encoded as UTF-8. The error has to be
            // cleared, or it would stay pending and surface in some later Python call.
            PyErr_Clear();
            return std::nullopt;
        }
        return ClassKey(std::string(text, static_cast<std::size_t>(size)));
    }
    return std::nullopt;
}

using Value = zfs::Json::Value;
using Type = zfs::Json::Type;

// The JSON counterpart of the overload above. Both must map equal ids to equal keys, because the
// map is filled from Python objects and searched with JSON values.
std::optional<ClassKey> key_of(const Value &id) {
    switch (id.type()) {
    case Type::null:
        return ClassKey(std::monostate{});
    case Type::boolean:
        return ClassKey(static_cast<long long>(id.boolean()));
    case Type::integer:
        return ClassKey(id.integer());
    case Type::unsigned_integer:
        if (id.unsigned_integer() > 9223372036854775807ULL) {
            return std::nullopt;
        }
        return ClassKey(static_cast<long long>(id.unsigned_integer()));
    case Type::real:
        return number_key(id.real());
    case Type::string:
        return ClassKey(std::string(id.text()));
    default:
        return std::nullopt;
    }
}

// A JSON number as the double Python's arithmetic would use for it, when
// that is exact; false sends the label to the reference path.
bool real_of(const Value &value, double &out) {
    switch (value.type()) {
    case Type::boolean:
        out = value.boolean() ? 1.0 : 0.0;
        return true;
    case Type::integer:
        out = static_cast<double>(value.integer());
        return std::fabs(out) <= exact_limit;
    case Type::unsigned_integer:
        out = static_cast<double>(value.unsigned_integer());
        return out <= exact_limit;
    case Type::real:
        out = value.real();
        return std::isfinite(out);
    default:
        return false;
    }
}

// int(visible) as text: true 1, false 0, reals truncated toward zero.
bool visibility_of(const Value &value, std::string &out) {
    switch (value.type()) {
    case Type::boolean:
        out = value.boolean() ? "1" : "0";
        return true;
    case Type::integer:
        out = std::to_string(value.integer());
        return true;
    case Type::unsigned_integer:
        out = std::to_string(value.unsigned_integer());
        return true;
    case Type::real: {
        double v = value.real();
        // The range test comes before the cast, which is undefined for a real outside long long. A
        // value such as -0.5 passes and is written as "0", without a sign.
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

// The lines of one label, appended to `text`; false when the native reading
// leaves the list to the reference reading.
enum class LabelRead { line, skipped, deferred };

// Appends at most one line to `text`. A skipped or deferred label leaves `text` as it was, so the
// lines of earlier labels stay intact.
LabelRead native_line(const ClassNumbering &numbering, const Value &label, double width, double height,
                      std::string &text) {
    Value class_id = label;
    if (!label.is_object() || !label.member("class_id", class_id)) {
        return LabelRead::deferred;
    }
    auto key = key_of(class_id);
    if (!key) {
        return LabelRead::deferred;
    }
    auto number = numbering.numbers.find(*key);
    if (number == numbering.numbers.end()) {
        return LabelRead::deferred;
    }
    double box[4];
    const char *names[4] = {"x", "y", "width", "height"};
    for (int i = 0; i < 4; ++i) {
        Value value = label;
        if (!label.member(names[i], value) || !real_of(value, box[i])) {
            return LabelRead::deferred;
        }
    }
    Value keypoints = label;
    bool has_keypoints = label.member("keypoints", keypoints);
    // Tested before the box size, as in reference_lines: a label with no keypoints and a width of
    // 0 is a fault to report there, not a label to skip.
    if (numbering.layout == Layout::yolov8 && !has_keypoints) {
        return LabelRead::deferred;
    }
    if (!(box[2] > 0 && box[3] > 0)) {
        return LabelRead::skipped;
    }
    // x and y are the box's top left corner and the output wants its centre. With x 10, box width
    // 20 and image width 100, the centre is (10 + 20 / 2) / 100 = 0.2 and the width 20 / 100 =
    // 0.2.
    double shown[4] = {(box[0] + box[2] / 2) / width, (box[1] + box[3] / 2) / height, box[2] / width,
                       box[3] / height};
    for (double value : shown) {
        // Finite inputs can still overflow in the sum or the division. The reference reading then
        // decides whether that is a fault to name.
        if (!std::isfinite(value)) {
            return LabelRead::deferred;
        }
    }
    // Taken before the newline, so that undo drops the separator together with the half-written
    // line. Testing for earlier text, rather than the label's position, keeps skipped labels from
    // leaving blank lines.
    std::size_t start = text.size();
    if (start != 0) {
        text += '\n';
    }
    text += std::to_string(number->second);
    for (double value : shown) {
        text += ' ';
        append_float_repr(text, value);
    }
    if (numbering.layout == Layout::yolo_darknet) {
        return LabelRead::line;
    }
    auto undo = [&] {
        text.resize(start);
        return LabelRead::deferred;
    };
    if (!keypoints.is_array()) {
        return undo();
    }
    // Written even when the list of points is empty, so such a line ends in a space, just as
    // reference_lines produces it.
    text += ' ';
    bool first = true;
    std::string visibility;
    for (Value point : keypoints) {
        Value x = point, y = point, visible = point;
        double px = 0, py_ = 0;
        if (!point.member("x", x) || !point.member("y", y) || !point.member("visible", visible) || !real_of(x, px) ||
            !real_of(y, py_) || !visibility_of(visible, visibility) || !std::isfinite(px / width) ||
            !std::isfinite(py_ / height)) {
            return undo();
        }
        if (!first) {
            text += ' ';
        }
        first = false;
        append_float_repr(text, px / width);
        text += ' ';
        append_float_repr(text, py_ / height);
        text += ' ';
        text += visibility;
    }
    return LabelRead::line;
}

// Raises ValueError and never returns. The default null handle means there is no value to show; a
// None value is not null and is still quoted in the message.
[[noreturn]] void label_fault(py::handle where, const char *what, py::handle value = py::handle()) {
    py::str message = py::str("{}: {}").attr("format")(where, what);
    if (value) {
        message = py::str("{} ({})").attr("format")(message, quoted(value));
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

// The first absent key in the given order is the one named. Calling this before the lookups turns
// a bare KeyError into a fault that names the file and label.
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
    // The division comes in as a callable so that it runs inside this try. Python reports excess
    // in two ways: OverflowError when integers are too large for a float, and a quiet infinity
    // when floats overflow, which the finite test below catches.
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

} // namespace

// Superclasses take no number, so the rest stay consecutive: for a plain class, a superclass and
// another plain class, the plain ones get 0 and 1.
ClassNumbering number_classes(Layout layout, py::handle classes) {
    ClassNumbering numbering{layout, {}, py::dict()};
    long long count = 0;
    for (py::handle entry : classes) {
        if (zrt::truthy(entry[py::str("is_superclass")])) {
            continue;
        }
        py::object id = entry[py::str("id")];
        numbering.mapping[id] = py::int_(count);
        // An id without a native key goes into the dictionary only, so labels that use it end up
        // deferred to the reference reading.
        if (auto key = key_of(id)) {
            numbering.numbers.emplace(*key, count);
        }
        ++count;
    }
    return numbering;
}

// On false, `out` may already hold lines and notices from the labels before the deferred one, so
// it must not be used as a result.
bool native_lines(const ClassNumbering &numbering, const zfs::Json::Value &labels, double width, double height,
                  const std::string &label_path, LabelLines &out) {
    std::size_t position = 0;
    for (Value label : labels) {
        // Counted from 1 and for skipped labels too, so a notice gives the label's place in the
        // file and not its line in the output.
        ++position;
        switch (native_line(numbering, label, width, height, out.text)) {
        case LabelRead::deferred:
            return false;
        case LabelRead::skipped:
            out.notices.push_back("label " + std::to_string(position) + " of " + label_path +
                                  ": its width or height is 0 or less: skipped");
            break;
        case LabelRead::line:
            break;
        }
    }
    if (numbering.layout == Layout::yolov8) {
        // As the reference takes it, whatever became of the first label.
        Value first = *labels.begin();
        Value points = first;
        // A first label that was skipped for its size never had the type of its keypoints checked
        // in native_line, so the array test is needed here.
        if (!first.member("keypoints", points) || !points.is_array()) {
            return false;
        }
        out.keypoints = static_cast<long>(points.size());
    }
    return true;
}

// Builds the notice from the most certain cause: the system's error text, then a content and name
// mismatch, then a known signature on an unreadable image. When none applies, the brackets are
// left out altogether.
std::string unknown_size(const std::string &image_path, int error, const std::optional<std::string> &head) {
    std::string cause;
    if (error != 0) {
        cause = std::strerror(error);
    } else if (head) {
        cause = not_its_kind(image_path, *head);
        const char *kind = kind_by_signature(*head);
        if (cause.empty() && kind != nullptr) {
            cause = std::string("it is a damaged ") + kind + " image";
        }
    }
    const std::string &shown = error == ENAMETOOLONG ? shortened(image_path) : image_path;
    return "couldn't read the size of the image " + shown + (cause.empty() ? "" : " (" + cause + ")") + ": skipped";
}

namespace {

// A YOLOv8 label's keypoints as "x y visible" triples, in the image's
// proportions.
py::str keypoint_triples(const py::str &where, py::handle label, const py::object &width,
                         const py::object &height) {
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
            // Python's own int() does the conversion, so a visibility given as the text "2" is
            // accepted here, although the native reading defers it.
            visible = zrt::import("builtins").attr("int")(point[py::str("visible")]);
        } catch (py::error_already_set &err) {
            if (!zrt::is_ordinary(err)) {
                throw;
            }
            label_fault(point_where, "visible is not a whole number", point[py::str("visible")]);
        }
        triples.append(py::str("{} {} {}").attr("format")(shown_x, shown_y, visible));
    }
    return py::str(" ").attr("join")(triples);
}

} // namespace

ReferenceLines reference_lines(const ClassNumbering &numbering, py::handle source_images, py::handle source_labels,
                               py::handle name) {
    ReferenceLines result;
    py::object io_info = zrt::global("io_info");
    py::object join_paths = zrt::global("system").attr("join_paths");
    py::object full_name = io_info.attr("decode_file_name")(name);
    py::object stem = io_info.attr("get_file_name")(full_name);
    py::object label_path = join_paths(source_labels, stem + py::str(".json"));
    // A missing label file is no error: the result keeps its defaults, unlabelled and with text
    // None.
    if (!zrt::truthy(io_info.attr("file_exists")(label_path))) {
        return result;
    }
    result.labelled = true;
    py::object labels = zrt::global("io_operations").attr("get_json_data_from_file")(label_path);
    if (!py::isinstance<py::list>(labels)) {
        zrt::raise_new(PyExc_ValueError, py::str("{} does not hold a list of labels").attr("format")(label_path));
    }
    // Returns before the image is touched, so an unreadable image with an empty label list still
    // counts as labelled and gives no notice.
    if (py::len(labels) == 0) {
        return result;
    }
    py::object image_path = join_paths(source_images, full_name);
    py::object width;
    py::object height;
    try {
        py::object size = io_info.attr("get_image_size")(image_path);
        width = size[py::int_(0)];
        height = size[py::int_(1)];
    } catch (py::error_already_set &err) {
        // Ordinary failures are swallowed and leave width or height null, which the test below
        // treats as an unknown size; other exceptions pass through.
        if (!zrt::is_ordinary(err)) {
            throw;
        }
    }
    // The order matters: the null tests guard the type checks, and the type checks guard the
    // casts.
    if (!width || !height || !py::isinstance<py::int_>(width) || !py::isinstance<py::int_>(height) ||
        width.cast<long long>() <= 0 || height.cast<long long>() <= 0) {
        result.left_out = true;
        // The size reader says no more than that it found no size.
        std::string native_image = to_native_path(image_path);
        int error = zfs::open_error(native_image);
        result.notices.append(
            zrt::fsdecode(unknown_size(native_image, error, error == 0 ? head_of_file(native_image) : std::nullopt)));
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
            number = numbering.mapping[class_id];
        } catch (py::error_already_set &err) {
            // KeyError means an id that is not in the manifest; TypeError means an unhashable one,
            // such as a list. Both are reported as an unknown class.
            if (!err.matches(PyExc_KeyError) && !err.matches(PyExc_TypeError)) {
                throw;
            }
            label_fault(where, "unknown class id", class_id);
        }
        // All four numbers are checked before the size test, so a label with a width of 0 and a
        // text for x raises a fault instead of being skipped.
        py::object x = label_number(where, label, "x");
        py::object y = label_number(where, label, "y");
        py::object box_width = label_number(where, label, "width");
        py::object box_height = label_number(where, label, "height");
        if (numbering.layout == Layout::yolov8) {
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
        if (numbering.layout == Layout::yolov8) {
            line = line + py::str(" ") + keypoint_triples(where, label, width, height);
        }
        lines.append(line);
    }
    if (numbering.layout == Layout::yolov8) {
        // Taken from the first label even if it was skipped for its size; the list is known to be
        // non-empty here.
        py::object first = labels[py::int_(0)];
        result.keypoints = static_cast<long>(py::len(first[py::str("keypoints")]));
    }
    // When every label was skipped, text stays None rather than becoming an empty string.
    if (py::len(lines) > 0) {
        result.text = py::str("\n").attr("join")(lines);
    }
    return result;
}

} // namespace zimra_dataset_setup
