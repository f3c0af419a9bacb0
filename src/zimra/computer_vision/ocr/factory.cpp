// The reader factory: a new reader for a size name.
#include <zimra_runtime/errors.hpp>
#include <zimra_runtime/lookup.hpp>

#include "ocr.hpp"

namespace zimra_ocr {
namespace {

using namespace pybind11::literals;

[[noreturn]] void refuse(const char *message) {
    zrt::raise_new(zrt::global("OCRNotFound"), py::str(message));
}

py::object load(py::object size, py::object model_type, py::object accuracy) {
    bool small = size.equal(py::str("small"));
    bool medium = size.equal(py::str("medium"));
    // Passing either option with a small or medium size is refused even when it equals the large
    // default, so load("small", accuracy="base") raises. The test comes before any reader is
    // built.
    if ((!model_type.is_none() || !accuracy.is_none()) && (small || medium)) {
        refuse("model_type and accuracy parameters are only available in the large OCR size");
    }
    if (small) {
        return zrt::global("Small")();
    }
    if (medium) {
        return zrt::global("Medium")();
    }
    if (size.equal(py::str("large"))) {
        // None stands for "not given", which is what lets the check above tell an omitted option
        // from a default. load("large") therefore ends up as printed and base.
        if (model_type.is_none()) {
            model_type = py::str("printed");
        }
        if (accuracy.is_none()) {
            accuracy = py::str("base");
        }
        return zrt::global("Large")("model_type"_a = model_type, "accuracy"_a = accuracy);
    }
    // Sizes are compared with Python equality, so a value of another type, None included, normally
    // ends here as well.
    refuse("the only available OCR sizes are: small, medium and large");
}

} // namespace

void register_factory(py::module_ &m) {
    m.def("load", &load, "size"_a = "small", "model_type"_a = py::none(),
          "accuracy"_a = py::none(),
          "A new reader of the given size: \"small\", \"medium\" or \"large\"; the model type "
          "and accuracy choose the large model.");
}

} // namespace zimra_ocr
