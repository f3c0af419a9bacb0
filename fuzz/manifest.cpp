// The manifest scanner that keeps the class list of manifest.json. describe()
// gives the kept text, or "-" where the scanner leaves the file to Python's
// own reader, for the comparison with Python's json in the tests.
#include "describe.hpp"

#include <zimra/__internal/controllers/dataset/setup/manifest.hpp>

#include <cstdlib>

std::string zimra_fuzz_describe(const std::uint8_t *data, std::size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    zimra_dataset_setup::ManifestClasses result = zimra_dataset_setup::scan_manifest_text(text);
    if (result.error != 0) {
        std::abort(); // text in memory has no read to fail
    }
    // The file comes a block at a time: a token cut between two blocks must
    // read as it does whole.
    zimra_dataset_setup::ManifestClasses in_blocks = zimra_dataset_setup::scan_manifest_text(text, 1 + size % 7);
    if (in_blocks.found != result.found || in_blocks.classes_text != result.classes_text) {
        std::abort();
    }
    return result.found ? "+" + result.classes_text : "-";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    zimra_fuzz_describe(data, size);
    return 0;
}
