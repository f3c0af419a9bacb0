// Every PNG that the common-kind decoder leaves (palettes, 16 bits a
// channel, interlacing, transparency, EXIF orientation, damage), decoded by
// libpng the way OpenCV's imread(IMREAD_COLOR) has it decoded, but with
// libpng's errors and warnings kept to ourselves. OpenCV's PNG decoder
// leaves them to libpng's default handlers, which print them on the
// process's standard error ("libpng error: Read Error"), beside the
// conversion's own line about the image.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>

namespace zimra_paddle_images {

enum class QuietPng {
    decoded,
    refused,   // libpng refuses it: damaged, cut short, or no PNG at all
    too_large, // past the pixels OpenCV's imread takes
};

// Decodes the PNG file `data` of `size` bytes into `bgr`: the pixels, size
// and orientation cv::imread(IMREAD_COLOR) gives for the same file. Throws
// what OpenCV's allocation throws.
QuietPng decode_quiet_png(const unsigned char *data, std::size_t size, cv::Mat &bgr);

// Turns `image` as OpenCV turns an image of EXIF orientation `orientation`.
void orient(cv::Mat &image, int orientation);

} // namespace zimra_paddle_images
