// The manifest scanner that keeps the class list of manifest.json. describe()
// gives the kept text, or "-" where the scanner leaves the file to Python's
// own reader, for the comparison with Python's json in the tests.
#include "describe.hpp"

#include <zimra/__internal/controllers/dataset/setup/manifest.hpp>

#include <cstdlib>

std::string zimra_fuzz_describe(const std::uint8_t *data, std::size_t size) {
    zimra_dataset_setup::ManifestClasses result =
        zimra_dataset_setup::scan_manifest_text(std::string(reinterpret_cast<const char *>(data), size));
    if (result.error != 0) {
        std::abort(); // text in memory has no read to fail
    }
    return result.found ? "+" + result.classes_text : "-";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    zimra_fuzz_describe(data, size);
    return 0;
}
