// Label files as the YOLO layouts write them: the class numbering, and one
// image's label list turned into the lines of its text file. The native
// reading takes the labels datasets are made of; what it does not take as
// plainly well-formed (a number given as text or past what a double holds
// exactly, a fault to name, an image kind only imagesize reads) goes to the
// reference reading on Python objects, which gives exactly the result or the
// error that the straightforward Python conversion gives.
#pragma once

#include "conversion.hpp"

#include <zimra_fs/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zimra_dataset_setup {

// A class id as a dictionary key compares in Python: numbers by value
// (1 == 1.0 == True), texts by text, and never a number with a text.
using ClassKey = std::variant<std::monostate, long long, double, std::string>;

// The classes that are not superclasses numbered 0, 1, 2... in manifest order.
struct ClassNumbering {
    Layout layout;
    std::map<ClassKey, long long> numbers; // the ids the native reading compares
    py::object mapping;                    // every id, as a Python dictionary
};

// Numbers `classes` (the manifest's list); lookup failures are Python's own.
ClassNumbering number_classes(Layout layout, py::handle classes);

// One label list's lines, read natively.
struct LabelLines {
    std::string text;                 // the lines joined by "\n"; empty: no line
    long keypoints = -1;              // YOLOv8: keypoints of the first label
    std::vector<std::string> notices; // labels left out, one line each
};

// False when the list holds anything the native reading leaves to the
// reference reading. `labels` is a non-empty array; `label_path` names the
// file in notices.
bool native_lines(const ClassNumbering &numbering, const zfs::Json::Value &labels, double width, double height,
                  const std::string &label_path, LabelLines &out);

// What the reference reading makes of one image.
struct ReferenceLines {
    bool labelled = false;   // a label file is there
    py::object text = py::none(); // None when no line
    long keypoints = -1;     // YOLOv8, for a non-empty list
    bool left_out = false;   // its size can't be read: neither labelled nor copied
    py::list notices;
};

// The line for a labelled image whose size can't be read; `error` is the
// errno that kept it from being read, 0 when it was read but is no image,
// and then `head` its first bytes, which may tell why.
std::string unknown_size(const std::string &image_path, int error, const std::optional<std::string> &head);

// The conversion of one image (`name`, as listed) on Python objects, step
// by step as the layout is defined; every fault is named by file and label.
ReferenceLines reference_lines(const ClassNumbering &numbering, py::handle source_images, py::handle source_labels,
                               py::handle name);

} // namespace zimra_dataset_setup
