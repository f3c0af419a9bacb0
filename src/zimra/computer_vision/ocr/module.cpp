// zimra.computer_vision.ocr: the small, medium and large text readers with
// their factory, reading-order line grouping of text boxes, and the folder
// and version API of OCR algorithms.
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/module.hpp>

#include "ocr.hpp"

ZIMRA_MODULE(ocr, m) {
    // Readers pull in libraries that warn loudly on import and at every
    // call; this module silences warnings for the whole process.
    zrt::lookup("warnings", "simplefilter")("ignore");

    zrt::imports(m, {
        {"OCRNotFound", "zimra.computer_vision.exceptions:OCRNotFound"},
        {"GPUNotFound", "zimra.computer_vision.exceptions:GPUNotFound"},
        {"MPSNotFound", "zimra.computer_vision.exceptions:MPSNotFound"},
        {"crop", "zimra.__internal.utils.regions:crop"},
        {"ComputerVisionAPI", "zimra.computer_vision.api:ComputerVisionAPI"},
        {"io_info", "zimra.__internal.utils.io.info"},
        {"system", "zimra.__internal.utils.system"},
        {"config", "zimra.__internal.data.config"},
        {"log", "zimra.__internal.utils.log"},
        {"abstractmethod", "abc:abstractmethod"},
        {"exceptions", "zimra.exceptions"},
        // The three packages every reader stands on, loaded when a reader
        // first needs them (a missing one fails there); the medium and large
        // readers import theirs when they are built.
        {"np", "numpy"},
        {"pytesseract", "pytesseract"},
        {"torch", "torch"},
    });

    zimra_ocr::register_lines(m);
    zimra_ocr::register_small(m);
    zimra_ocr::register_medium(m);
    zimra_ocr::register_large(m);
    zimra_ocr::register_factory(m);
    zimra_ocr::register_algorithm_api(m);
}
