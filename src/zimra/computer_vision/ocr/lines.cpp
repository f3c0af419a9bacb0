// Reading order of text boxes: lines from top to bottom, boxes within a line
// from left to right.
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/python.hpp>

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <string>
#include <type_traits>
#include <vector>

#include "ocr.hpp"

namespace zimra_ocr {
namespace {

py::object compare(py::handle left, py::handle right, int op) {
    PyObject *result = PyObject_RichCompare(left.ptr(), right.ptr(), op);
    if (result == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(result);
}

// Whether box two lies on box one's line. The value is the last comparison
// evaluated, as the boolean expression gives it (a numpy boolean for array
// elements), so callers see exactly what the coordinates compare to.
py::object on_same_line(py::handle box_one, py::handle box_two) {
    py::object one_start = box_one[py::make_tuple(0, 1)];
    py::object one_end = box_one[py::make_tuple(2, 1)];
    py::object two_start = box_two[py::make_tuple(0, 1)];
    py::object two_end = box_two[py::make_tuple(2, 1)];
    // Box two's top within box one's span.
    py::object result = compare(two_start, one_end, Py_LE);
    if (zrt::truthy(result)) {
        result = compare(two_start, one_start, Py_GE);
    }
    if (zrt::truthy(result)) {
        return result;
    }
    // Box two's bottom within that span.
    result = compare(two_end, one_end, Py_LE);
    if (zrt::truthy(result)) {
        result = compare(two_end, one_start, Py_GE);
    }
    if (zrt::truthy(result)) {
        return result;
    }
    // Box two covers box one's span.
    result = compare(two_end, one_end, Py_GE);
    if (zrt::truthy(result)) {
        result = compare(two_start, one_start, Py_LE);
    }
    return result;
}

// A read-only view of an (N, corners, coordinates) array of T, any strides.
template <typename T> struct BoxView {
    const char *base;
    py::ssize_t stride_box, stride_corner, stride_coordinate;

    T at(py::ssize_t box, py::ssize_t corner, py::ssize_t coordinate) const {
        return *reinterpret_cast<const T *>(base + box * stride_box + corner * stride_corner +
                                            coordinate * stride_coordinate);
    }
    T start_y(py::ssize_t box) const { return at(box, 0, 1); }
    T end_y(py::ssize_t box) const { return at(box, 2, 1); }
    T left_x(py::ssize_t box) const { return at(box, 0, 0); }
};

// Ascending order with NaN last, as the array library sorts.
template <typename T> bool sorts_before(T a, T b) {
    if constexpr (std::is_floating_point_v<T>) {
        return a < b || (!std::isnan(a) && std::isnan(b));
    } else {
        return a < b;
    }
}

template <typename T> bool same_line(const BoxView<T> &v, py::ssize_t one, py::ssize_t two) {
    T one_start = v.start_y(one), one_end = v.end_y(one);
    T two_start = v.start_y(two), two_end = v.end_y(two);
    return (two_start <= one_end && two_start >= one_start) ||
           (two_end <= one_end && two_end >= one_start) ||
           (two_end >= one_end && two_start <= one_start);
}

std::string shape_text(py::ssize_t rows, py::ssize_t corners, py::ssize_t coordinates) {
    return "(" + std::to_string(rows) + "," + std::to_string(corners) + "," +
           std::to_string(coordinates) + ")";
}

// The grouping itself, on two or more boxes. Each line is the anchor (the
// first box not yet placed, top to bottom) and every later box on the
// anchor's line; lines do not chain through other members. A line's boxes
// fill the result rows from the anchor to its last member, which holds only
// while every box has its top above its bottom; otherwise the line does not
// fit its rows and the whole call fails, as an array assignment would.
template <typename T>
py::array_t<double> group_lines(const BoxView<T> &v, py::ssize_t n, py::ssize_t corners,
                                py::ssize_t coordinates) {
    std::vector<py::ssize_t> order(static_cast<size_t>(n));
    std::iota(order.begin(), order.end(), py::ssize_t{0});
    auto at = [&order](py::ssize_t k) { return order[static_cast<size_t>(k)]; };
    std::stable_sort(order.begin(), order.end(), [&](py::ssize_t a, py::ssize_t b) {
        return sorts_before(v.start_y(a), v.start_y(b));
    });

    py::array_t<double> result({n, corners, coordinates});
    double *out = result.mutable_data();
    std::fill(out, out + n * corners * coordinates, 0.0);

    // When every box has its top at or above its bottom (no NaN either),
    // a later box is on the anchor's line exactly when its top is at or
    // above the anchor's bottom; tops being sorted, the line is the run of
    // boxes up to the first one below, and the scan can stop there.
    bool upright = true;
    for (py::ssize_t b = 0; b < n && upright; ++b) {
        upright = v.start_y(b) <= v.end_y(b);
    }

    std::vector<py::ssize_t> members;
    py::ssize_t i = 0;
    while (i < n) {
        members.clear();
        members.push_back(at(i));
        py::ssize_t last = i;
        for (py::ssize_t j = i + 1; j < n; ++j) {
            if (same_line(v, at(i), at(j))) {
                members.push_back(at(j));
                last = j;
            } else if (upright) {
                break;
            }
        }
        std::stable_sort(members.begin(), members.end(), [&](py::ssize_t a, py::ssize_t b) {
            return sorts_before(v.left_x(a), v.left_x(b));
        });
        py::ssize_t rows = last - i + 1;
        auto count = static_cast<py::ssize_t>(members.size());
        if (count != rows) {
            throw py::value_error("could not broadcast input array from shape " +
                                  shape_text(count, corners, coordinates) + " into shape " +
                                  shape_text(rows, corners, coordinates));
        }
        double *row = out + i * corners * coordinates;
        for (py::ssize_t box : members) {
            for (py::ssize_t c = 0; c < corners; ++c) {
                for (py::ssize_t d = 0; d < coordinates; ++d) {
                    *row++ = static_cast<double>(v.at(box, c, d));
                }
            }
        }
        i = last + 1;
    }
    return result;
}

template <typename T>
py::array_t<double> group_lines_of(const py::array &boxes) {
    BoxView<T> view{static_cast<const char *>(boxes.data()), boxes.strides(0),
                    boxes.strides(1), boxes.strides(2)};
    return group_lines(view, boxes.shape(0), boxes.shape(1), boxes.shape(2));
}

// The grouping for the element type of `boxes`, or none when it is not a
// native-order boolean, integer or 32/64-bit float.
py::object group_lines_native(const py::array &boxes) {
    py::dtype type = boxes.dtype();
    if (type.byteorder() == '>') {
        return py::object();
    }
    switch (type.kind()) {
    case 'b':
        return group_lines_of<bool>(boxes);
    case 'f':
        switch (type.itemsize()) {
        case 4: return group_lines_of<float>(boxes);
        case 8: return group_lines_of<double>(boxes);
        }
        break;
    case 'i':
        switch (type.itemsize()) {
        case 1: return group_lines_of<int8_t>(boxes);
        case 2: return group_lines_of<int16_t>(boxes);
        case 4: return group_lines_of<int32_t>(boxes);
        case 8: return group_lines_of<int64_t>(boxes);
        }
        break;
    case 'u':
        switch (type.itemsize()) {
        case 1: return group_lines_of<uint8_t>(boxes);
        case 2: return group_lines_of<uint16_t>(boxes);
        case 4: return group_lines_of<uint32_t>(boxes);
        case 8: return group_lines_of<uint64_t>(boxes);
        }
        break;
    }
    return py::object();
}

py::object segment_lines(py::object box_group) {
    py::object np = zrt::global("np");
    py::object slice_all = py::slice(py::none(), py::none(), py::none());
    py::object start_index = py::make_tuple(slice_all, 0, 1);
    // Anything but a three-dimensional array with at least one corner and
    // two coordinates fails here, with the error its own indexing raises
    // (a list refuses the tuple index, a flat array has too few dimensions).
    bool is_array = py::isinstance<py::array>(box_group);
    if (!is_array || py::reinterpret_borrow<py::array>(box_group).ndim() != 3 ||
        py::reinterpret_borrow<py::array>(box_group).shape(1) < 1 ||
        py::reinterpret_borrow<py::array>(box_group).shape(2) < 2) {
        py::object starts = box_group[start_index];
        if (!is_array) {
            box_group = np.attr("asarray")(box_group);
        }
        if (py::reinterpret_borrow<py::array>(box_group).ndim() != 3) {
            throw py::value_error("a box group is an array of shape (boxes, corners, 2)");
        }
    }
    py::array boxes = py::reinterpret_borrow<py::array>(box_group);
    py::ssize_t n = boxes.shape(0);
    if (n < 2) {
        // Keeps the element type: a reordered copy of zero or one box.
        return boxes[np.attr("argsort")(boxes[start_index])];
    }
    if (boxes.shape(1) < 3) {
        throw py::index_error("index 2 is out of bounds for axis 0 with size " +
                              std::to_string(boxes.shape(1)));
    }
    if (boxes.dtype().kind() == 'c') {
        throw py::type_error("'<=' not supported between complex coordinates");
    }
    py::object result = group_lines_native(boxes);
    if (!result) {
        // Half or extended floats, foreign byte order, objects: compared
        // as 64-bit floats, which is what the result holds anyway.
        result = group_lines_native(np.attr("asarray")(boxes, np.attr("float64")));
    }
    return result;
}

} // namespace

void register_lines(py::module_ &m) {
    using namespace pybind11::literals;
    m.def("on_same_line", &on_same_line, "box_one"_a, "box_two"_a,
          "Whether box_two lies on the line of box_one (closed vertical spans meet).");
    m.def("segment_lines", &segment_lines, "box_group"_a,
          "The boxes of one image in reading order: lines top to bottom, each line left to "
          "right.");
}

} // namespace zimra_ocr
