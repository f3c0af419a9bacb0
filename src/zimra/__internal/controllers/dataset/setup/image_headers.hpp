// The pixel size of an image, read from its header alone.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace zimra_dataset_setup {

// (width, height) read from a PNG or JPEG header the way the imagesize package
// reads it, or nothing when the file is of another kind or the header is
// unusual (an EXIF block may rotate a JPEG): the caller then asks imagesize.
std::optional<std::pair<long long, long long>> image_header_size(const std::string &path);

} // namespace zimra_dataset_setup
