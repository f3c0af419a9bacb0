// Whether a BMP, PBM, PGM, PPM or PFM file holds all that its header promises,
// told before OpenCV reads it. OpenCV's decoders of these kinds throw when
// they run past the file's end or into a malformed number, and its imread
// prints the throw on standard error ("imread_('a.bmp'): can't read data:
// ... Unexpected end of input stream"), beside the conversion's own line
// about the image.
#pragma once

#include <cstddef>

namespace zimra_paddle_images {

// The damaged fault (ZIMRA_PADDLE_IMAGES_DAMAGED_BMP, ...) of the file
// `data` of `size` bytes when OpenCV's decoder of its kind would throw on
// it; 0 for every other file, which OpenCV decodes or refuses without a word.
int broken_fault(const unsigned char *data, std::size_t size);

} // namespace zimra_paddle_images
