// PNG decoding for the common kind of file, with libdeflate doing the
// inflating: on text-box datasets zlib's inflate takes most of a decode, and
// libdeflate's whole-buffer inflate is many times faster.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zimra_paddle_images {

// A decoded image: its rows unfiltered, in the file's own channels. Crops
// are turned into BGR alone; the rest of the image never is.
struct DecodedPng {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t channels = 0;
    std::unique_ptr<unsigned char[]> rows; // each row behind its filter byte
    std::size_t row_step = 0;

    const unsigned char *row(std::size_t y) const { return rows.get() + y * row_step + 1; }
};

// Decodes the PNG file `data` of `size` bytes into `image` when it is of the
// common kind: 8-bit grey, grey and alpha, RGB or RGBA, not interlaced, no
// palette, transparency or EXIF chunk, every checksum right. Returns false
// for anything else, the damaged included: the caller then lets libpng
// decide, as OpenCV would have it decide.
bool decode_common_png(const unsigned char *data, std::size_t size, DecodedPng &image);

// Rows [top, bottom) and columns [left, right) of `image` as OpenCV's
// imread(IMREAD_COLOR) gives them: BGR, alpha dropped, grey repeated in the
// three channels. `out` holds the rows `out_step` bytes apart.
void copy_bgr(const DecodedPng &image, std::size_t left, std::size_t top, std::size_t right,
              std::size_t bottom, unsigned char *out, std::size_t out_step);

} // namespace zimra_paddle_images
