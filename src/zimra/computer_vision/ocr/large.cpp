// The large reader: a TrOCR vision encoder-decoder of the transformers
// model hub, on the CPU, a CUDA GPU or an Apple MPS device.
#include <zimra_runtime/errors.hpp>
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/pyclass.hpp>
#include <zimra_runtime/python.hpp>

#include <string>

#include "ocr.hpp"

namespace zimra_ocr {
namespace {

using namespace pybind11::literals;

// Used both as the class's name and to find the private __read, so the two can't drift apart.
constexpr const char *reader_class = "Large";

[[noreturn]] void refuse(const char *message) {
    py::object error = zrt::global("OCRNotFound");
    zrt::raise_new(error, py::str(message));
}

// The hub's model size for an accuracy word; the two vocabularies differ
// ("base" accuracy is the "small" model).
std::string model_size(const py::object &model_type, const py::object &accuracy) {
    // The mapping is base to small, medium to base, best to large. The str type has no small
    // model, so base accuracy is refused for it, while medium and best go through the common
    // branches.
    if (accuracy.equal(py::str("base"))) {
        if (model_type.equal(py::str("str"))) {
            refuse("the only available large OCR accuracies for the str model type are: medium "
                   "and best");
        }
        return "small";
    }
    if (accuracy.equal(py::str("medium"))) {
        return "base";
    }
    if (accuracy.equal(py::str("best"))) {
        return "large";
    }
    refuse("the only available large OCR accuracies are: base, medium and best");
}

bool is_one_of(const py::object &value, std::initializer_list<const char *> words) {
    for (const char *word : words) {
        if (value.equal(py::str(word))) {
            return true;
        }
    }
    return false;
}

// Points the reader at `device_name` and moves the model there; the model
// object stays the same.
void move_model(py::object self, const char *device_name) {
    py::object device = zrt::global("torch").attr("device")(device_name);
    // __read sends its input to this device, so it has to change together with the model's own.
    self.attr("device") = device;
    self.attr("model").attr("to")(device);
}

} // namespace

void register_large(py::module_ &m) {
    zrt::PyClass cls(m, reader_class, py::tuple(),
                     "Text reader on a TrOCR model of the transformers hub.");
    cls.def(
        "__init__",
        [](py::object self, py::object model_type, py::object accuracy) {
            // The library's own log lines stay quiet for the whole process.
            py::object logging = from_import("transformers.utils", "logging");
            logging.attr("set_verbosity")(logging.attr("CRITICAL"));
            // Imported inside the constructor, so the transformers classes are needed only once a
            // large reader is created, not when this class is registered.
            py::object processor_class = from_import("transformers", "TrOCRProcessor");
            py::object model_class = from_import("transformers", "VisionEncoderDecoderModel");
            zrt::global("log").attr("info")("loading the large OCR model...");
            // Both words are checked before from_pretrained is reached, so a bad one fails without
            // fetching or loading a model.
            if (!is_one_of(model_type, {"str", "printed", "handwritten"})) {
                refuse("the only available large OCR types are: str, printed and handwritten");
            }
            std::string size = model_size(model_type, accuracy);
            // A new reader starts on the CPU; to_gpu or to_mps moves it afterwards.
            self.attr("device") = zrt::global("torch").attr("device")("cpu");
            // "handwritten" with "best" gives a name ending in trocr-large-handwritten; the
            // defaults give trocr-small-printed.
            py::str identifier("microsoft/trocr-" + size + "-" +
                               py::str(model_type).cast<std::string>());
            // The processor and the model come from the same identifier because the processor both
            // prepares the model's pixels and turns its token ids back into text.
            self.attr("processor") = processor_class.attr("from_pretrained")(identifier);
            self.attr("model") = model_class.attr("from_pretrained")(identifier);
            zrt::global("log").attr("info")("large OCR model loaded successfully");
        },
        "model_type"_a = "printed", "accuracy"_a = "base");
    cls.def("to_gpu", [](py::object self) {
        py::object torch = zrt::global("torch");
        // Tested before anything is changed, so a reader on a machine without CUDA keeps its
        // current device and stays usable after the error.
        if (!zrt::truthy(torch.attr("cuda").attr("is_available")())) {
            zrt::raise_new(zrt::global("GPUNotFound"), py::str("no cuda device found on this machine."));
        }
        move_model(self, "cuda");
    });
    cls.def("to_mps", [](py::object self) {
        py::object mps = zrt::global("torch").attr("backends").attr("mps");
        // Either answer being false raises MPSNotFound, again before the reader is touched.
        if (!zrt::truthy(mps.attr("is_available")()) || !zrt::truthy(mps.attr("is_built")())) {
            zrt::raise_new(zrt::global("MPSNotFound"), py::str("no mps device found on this machine."));
        }
        move_model(self, "mps");
    });
    // Supplies the public read, which handles detections and classes and calls the __read below
    // once per image or crop.
    def_read(cls, reader_class);
    cls.def_private(
        "__read",
        [](py::object self, py::object image) -> py::object {
            py::object processor = self.attr("processor");
            // "pt" asks for PyTorch tensors; a single image becomes a batch of one.
            py::object pixel_values =
                processor("images"_a = image, "return_tensors"_a = "pt").attr("pixel_values");
            // The pixels must be on the model's device, as PyTorch refuses to combine tensors from
            // different ones.
            py::object generated_ids = self.attr("model").attr("generate")(
                pixel_values.attr("to")(self.attr("device")));
            // Skipping special tokens keeps markers such as the end of sequence out of the text.
            py::object texts =
                processor.attr("batch_decode")(generated_ids, "skip_special_tokens"_a = true);
            // One image went in, so the batch's first text is the whole result.
            return texts[py::int_(0)];
        },
        "image"_a);
}

} // namespace zimra_ocr
