// Shared declarations of the OCR module.
#pragma once

#include <pybind11/pybind11.h>

#include <zimra_runtime/pyclass.hpp>

#include <functional>

namespace zimra_ocr {
namespace py = pybind11;

void register_lines(py::module_ &m);
void register_small(py::module_ &m);
void register_medium(py::module_ &m);
void register_large(py::module_ &m);
void register_factory(py::module_ &m);
void register_algorithm_api(py::module_ &m);

// The reading contract shared by the three readers: the text of `image`
// through `read_one`, or, with `detections`, the text of each selected
// detection's crop stored under its "text" key and `detections` returned.
py::object read_contract(py::handle image, py::handle detections, py::handle classes,
                         const std::function<py::object(py::handle)> &read_one);

// `read(image, detections=None, classes=None)` of a reader class whose
// private `__read(image)` reads one image.
void def_read(zrt::PyClass &cls, const char *reader_class);

// `from <dotted> import <name>`: the submodule is imported when the package
// does not hold the name yet, and a missing name is an ImportError.
py::object from_import(const char *dotted, const char *name);

} // namespace zimra_ocr
