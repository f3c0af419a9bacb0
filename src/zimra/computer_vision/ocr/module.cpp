// zimra.computer_vision.ocr: the small, medium and large text readers with
// their factory, reading-order line grouping of text boxes, and the folder
// and version API of OCR algorithms.
#include <zimra_runtime/runtime.hpp>

#include "ocr.hpp"

ZIMRA_MODULE(ocr, m) {
    // Readers pull in libraries that warn loudly on import and at every
    // call; this module silences warnings for the whole process.
    zrt::lookup("warnings", "simplefilter")("ignore");

    m.attr("OCRNotFound") = zrt::lookup("zimra.computer_vision.exceptions", "OCRNotFound");
    m.attr("GPUNotFound") = zrt::lookup("zimra.computer_vision.exceptions", "GPUNotFound");
    m.attr("MPSNotFound") = zrt::lookup("zimra.computer_vision.exceptions", "MPSNotFound");
    m.attr("crop") = zrt::lookup("zimra.computer_vision.object_detection.utils", "crop");
    m.attr("ComputerVisionAPI") = zrt::lookup("zimra.computer_vision.api", "ComputerVisionAPI");
    m.attr("io_info") = zrt::import("zimra.__internal.utils.io.info");
    m.attr("system") = zrt::import("zimra.__internal.utils.system");
    m.attr("config") = zrt::import("zimra.__internal.data.config");
    m.attr("log") = zrt::import("zimra.__internal.utils.log");
    m.attr("abstractmethod") = zrt::lookup("abc", "abstractmethod");
    m.attr("exceptions") = zrt::import("zimra.exceptions");
    // The three packages every reader stands on; the medium and large
    // readers import theirs when they are built.
    m.attr("np") = zrt::import("numpy");
    m.attr("pytesseract") = zrt::import("pytesseract");
    m.attr("torch") = zrt::import("torch");

    zimra_ocr::register_lines(m);
    zimra_ocr::register_small(m);
    zimra_ocr::register_medium(m);
    zimra_ocr::register_large(m);
    zimra_ocr::register_factory(m);
    zimra_ocr::register_algorithm_api(m);
}
