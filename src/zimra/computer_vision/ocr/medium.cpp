// The medium reader: keras-ocr's text detector and recognizer, with the
// detected boxes put into reading order first.
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/pyclass.hpp>

#include "ocr.hpp"

namespace zimra_ocr {
namespace {

using namespace pybind11::literals;

constexpr const char *reader_class = "Medium";

} // namespace

void register_medium(py::module_ &m) {
    zrt::PyClass cls(m, reader_class, py::tuple(),
                     "Text reader on keras-ocr's detector and recognizer.");
    cls.def("__init__", [](py::object self) {
        py::module_ keras_ocr = zrt::import("keras_ocr");
        py::object log = zrt::global("log");
        log.attr("info")("loading the medium OCR model...");
        self.attr("detector") = keras_ocr.attr("detection").attr("Detector")();
        self.attr("recognizer") = keras_ocr.attr("recognition").attr("Recognizer")();
        log.attr("info")("medium OCR model loaded successfully");
    });
    def_read(cls, reader_class);
    cls.def_private(
        "__read",
        [](py::object self, py::object image) -> py::object {
            py::list images;
            images.append(image);
            py::object box_group = self.attr("detector").attr("detect")(images)[py::int_(0)];
            if (py::len(box_group) < 1) {
                return py::str("");
            }
            py::object sorted_box_group = zrt::global("segment_lines")(box_group);
            py::list box_groups;
            box_groups.append(sorted_box_group);
            py::object recognized_text =
                self.attr("recognizer").attr("recognize_from_boxes")(images, box_groups);
            // One space between neighbours, line ends included: the words
            // come out as one line in reading order.
            return py::str(" ").attr("join")(recognized_text[py::int_(0)]);
        },
        "image"_a);
}

} // namespace zimra_ocr
