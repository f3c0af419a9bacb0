// The class list of a dataset's manifest.json, read without holding the rest:
// a pulled manifest also lists every file of the dataset, which for a large
// dataset is hundreds of megabytes as Python objects.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace zimra_dataset_setup {

struct ManifestClasses {
    // The errno of reading the file, or 0.
    int error = 0;
    // The file is JSON as Python's json module takes it, with an object at
    // the top that has "classes": its value's text (the last one, as Python
    // keeps the last of repeated keys). False for anything else, where
    // Python's own reader decides what is wrong.
    bool found = false;
    std::string classes_text;
};

// Scans the file in blocks, checking that the whole of it is JSON. Once
// `stopped()` (when given) says yes, the scan ends with the error ECANCELED:
// a large dataset's manifest takes a good part of a second, which a
// cancelled translation does not wait for.
ManifestClasses read_manifest_classes(const std::string &path, const std::function<bool()> &stopped = nullptr);

// The JSON check alone, on text in memory (for tests of the scanner), handed
// to the scanner `block` bytes at a time as the file's reads are (0: whole).
ManifestClasses scan_manifest_text(const std::string &text, std::size_t block = 0);

} // namespace zimra_dataset_setup
