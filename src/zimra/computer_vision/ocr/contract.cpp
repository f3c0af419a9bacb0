// The reading contract shared by the three readers, and the import helper
// their constructors use.
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/pyclass.hpp>

#include "ocr.hpp"

namespace zimra_ocr {

py::object read_contract(py::handle image, py::handle detections, py::handle classes,
                         const std::function<py::object(py::handle)> &read_one) {
    // Without detections the text itself is returned and `classes` is not looked at. With them,
    // each selected detection receives its text under "text" and the same collection comes back,
    // unchanged if it was empty.
    if (detections.is_none()) {
        return read_one(image);
    }
    py::str text_key("text");
    py::str class_key("class");
    for (py::handle detection : detections) {
        if (!classes.is_none()) {
            // The class is read only when a filter was given, so detections without a "class" key
            // work when `classes` is None.
            py::object label = detection[class_key];
            // The same test as Python's `in`: 1 for found, 0 for not found, -1 with a Python error
            // pending, which is rethrown.
            int selected = PySequence_Contains(classes.ptr(), label.ptr());
            if (selected < 0) {
                throw py::error_already_set();
            }
            if (selected == 0) {
                continue;
            }
        }
        py::object image_crop = zrt::global("crop")(image, detection);
        // Stored at once: a later failure leaves the earlier texts in place.
        detection[text_key] = read_one(image_crop);
    }
    // The handle doesn't own its object, so a new reference is taken for the caller.
    return py::reinterpret_borrow<py::object>(detections);
}

py::object from_import(const char *dotted, const char *name) {
    // The name list makes a dotted import return the last module: with "transformers.utils" an
    // empty list would give back the top package instead. The call returns a new reference, hence
    // the steal.
    py::object package = py::reinterpret_steal<py::object>(PyImport_ImportModuleLevel(
        dotted, nullptr, nullptr, py::make_tuple(name).ptr(), 0));
    if (!package) {
        throw py::error_already_set();
    }
    if (!py::hasattr(package, name)) {
        throw py::import_error(std::string("cannot import name '") + name + "' from '" +
                               dotted + "'");
    }
    return package.attr(name);
}

void def_read(zrt::PyClass &cls, const char *reader_class) {
    cls.def(
        "read",
        [reader_class](py::object self, py::object image, py::object detections,
                       py::object classes) {
            // Looked up on the instance at each call, so def_read may run before the private
            // method is defined.
            py::object read_one = zrt::private_attr(self, reader_class, "__read");
            return read_contract(image, detections, classes,
                                 [&](py::handle one) { return read_one(one); });
        },
        py::arg("image"), py::arg("detections") = py::none(), py::arg("classes") = py::none());
}

} // namespace zimra_ocr
