// PNG decoding for the common kind of file, with libdeflate doing the
// inflating: on text-box datasets zlib's inflate takes most of a decode, and
// libdeflate's whole-buffer inflate is many times faster.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zimra_paddle_images {

// An image as OpenCV's imread(IMREAD_COLOR) gives it: rows of packed BGR
// pixels.
struct BgrImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<unsigned char> pixels;
};

// Decodes the PNG file `data` of `size` bytes into `image` when it is of the
// common kind: 8-bit grey, grey and alpha, RGB or RGBA, not interlaced, no
// palette, transparency or EXIF chunk, every checksum right. Alpha is dropped
// and grey repeated in the three channels, as OpenCV does. Returns false for
// anything else, the damaged included: the caller then lets OpenCV decide.
bool decode_common_png(const unsigned char *data, std::size_t size, BgrImage &image);

} // namespace zimra_paddle_images
