// JPEG files decoded by libjpeg the way OpenCV's imread(IMREAD_COLOR) has
// them decoded, but with libjpeg's warnings kept to ourselves. OpenCV's JPEG
// decoder leaves them to libjpeg's default error manager, which prints them
// on the process's standard error ("Premature end of JPEG file", "Corrupt
// JPEG data: 2 extraneous bytes before marker 0xd9"), beside the
// conversion's own line about the image.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>

namespace zimra_paddle_images {

enum class QuietJpeg {
    decoded,
    // libjpeg refuses it, or finds its data corrupt or cut short: libjpeg
    // would fill what it lost with grey, and crops of that teach nothing.
    damaged,
    undecodable, // sound as far as libjpeg tells, but of a kind it can't decode
    too_large,   // past the pixels OpenCV's imread takes
};

// Whether the file `data` of `size` bytes is one that OpenCV's imread hands
// to its JPEG decoder.
bool has_jpeg_signature(const unsigned char *data, std::size_t size);

// Decodes the JPEG file `data` of `size` bytes into `bgr`: the pixels, size
// and orientation cv::imread(IMREAD_COLOR) gives for the same file. Throws
// what OpenCV's allocation throws.
QuietJpeg decode_quiet_jpeg(const unsigned char *data, std::size_t size, cv::Mat &bgr);

} // namespace zimra_paddle_images
