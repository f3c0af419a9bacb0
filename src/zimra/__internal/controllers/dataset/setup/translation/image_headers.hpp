// The pixel size of an image, read from its header alone, as the imagesize
// package reads it (the size the layouts divide by): PNG, JPEG (turned by
// its EXIF orientation), GIF, BMP and WebP here; other kinds are left to the
// package itself.
#pragma once

#include <string_view>

namespace zimra_dataset_setup {

struct ImageSize {
    enum Kind {
        known,   // width and height as imagesize gives them (either may be 0 or less)
        unknown, // imagesize would give (-1, -1): no image it can read
        other,   // a kind only the package reads (TIFF, HEIF, JPEG 2000, SVG, Netpbm)
    } kind = unknown;
    long long width = -1;
    long long height = -1;
};

// Reads the header of the open regular file `fd` with pread(); the file
// offset is left alone. `start` is the file's first bytes when the caller
// has read them already (the whole file, or at least 4 KiB of it).
ImageSize image_size_of(int fd, std::string_view start = {});

} // namespace zimra_dataset_setup
