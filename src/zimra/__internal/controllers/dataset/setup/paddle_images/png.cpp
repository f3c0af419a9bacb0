// PNG (ISO/IEC 15948, W3C PNG 2nd edition) for the common kind of file:
// chunks read and checked, the image data inflated at once, rows unfiltered
// (section 9) and turned into BGR.
#include "png.hpp"

#include <libdeflate.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

namespace zimra_paddle_images {
namespace {

// OpenCV's and libpng's own limits: a larger image goes to OpenCV, which
// decides (and refuses it).
constexpr std::uint32_t largest_side = 1000000;
// The side limit alone would let through 10^12 pixels, so the area is bounded too: 1000000 x 1073
// fits, 1000000 x 1074 does not.
constexpr std::uint64_t most_pixels = 1ULL << 30;
// Deflate's greatest expansion: a 258-byte match in about two bits.
constexpr std::size_t most_inflated = 1032;

// Reads four bytes without a bounds check, so callers must know they are there. Each byte is
// widened before its shift, which keeps a top byte of 0x80 or more out of a signed int's sign bit.
// The bytes 0, 0, 1, 2 give 258.
std::uint32_t big_endian(const unsigned char *bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

struct DecompressorDeleter {
    void operator()(libdeflate_decompressor *d) const { libdeflate_free_decompressor(d); }
};

libdeflate_decompressor *decompressor() {
    // One decompressor per thread, reused from image to image and freed when the thread ends:
    // libdeflate does not let two threads use the same one at once.
    thread_local std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> own(
        libdeflate_alloc_decompressor());
    return own.get();
}

// Picks the neighbour nearest to left + up - up_left, worked out in int so that it may leave
// 0..255. Ties go to left, then up, and this order must stay or the pixels differ from the
// encoder's. With left 10, up 20 and up_left 15 the estimate is 15, the distances are 5, 5 and 0,
// and up_left is returned.
unsigned char paeth(unsigned char left, unsigned char up, unsigned char up_left) {
    int p = int{left} + int{up} - int{up_left};
    int to_left = std::abs(p - int{left});
    int to_up = std::abs(p - int{up});
    int to_up_left = std::abs(p - int{up_left});
    if (to_left <= to_up && to_left <= to_up_left) {
        return left;
    }
    return to_up <= to_up_left ? up : up_left;
}

// Undoes one row's filter in place; `previous` is the unfiltered row above,
// all zero for the first row. The bytes to the left are kept in registers:
// read back from memory, each would wait for the store just before it.
template <std::size_t Channels>
bool unfilter(unsigned filter, unsigned char *row, const unsigned char *previous, std::size_t length) {
    // Zeros stand for the pixel before the row's first one, as the filters expect.
    unsigned char left[Channels] = {};
    unsigned char up_left[Channels] = {};
    switch (filter) {
    case 0:
        return true;
    case 1:
        for (std::size_t i = 0; i < length; i += Channels) {
            for (std::size_t c = 0; c < Channels; ++c) {
                // The sum wraps modulo 256, undoing the encoder's subtraction: 200 + 100 gives 44.
                left[c] = static_cast<unsigned char>(row[i + c] + left[c]);
                row[i + c] = left[c];
            }
        }
        return true;
    case 2:
        // This filter looks only at the row above, so it can go byte by byte whatever the channel
        // count.
        for (std::size_t i = 0; i < length; ++i) {
            row[i] = static_cast<unsigned char>(row[i] + previous[i]);
        }
        return true;
    case 3:
        for (std::size_t i = 0; i < length; i += Channels) {
            for (std::size_t c = 0; c < Channels; ++c) {
                // The two neighbours are added as int before halving, so the carry survives: 255
                // and 255 average to 255, not 127.
                left[c] = static_cast<unsigned char>(row[i + c] + ((left[c] + previous[i + c]) >> 1));
                row[i + c] = left[c];
            }
        }
        return true;
    case 4:
        for (std::size_t i = 0; i < length; i += Channels) {
            for (std::size_t c = 0; c < Channels; ++c) {
                unsigned char up = previous[i + c];
                left[c] = static_cast<unsigned char>(row[i + c] + paeth(left[c], up, up_left[c]));
                // The byte above this pixel is the upper-left neighbour of the next one.
                up_left[c] = up;
                row[i + c] = left[c];
            }
        }
        return true;
    default:
        return false;
    }
}

// Picks the unfilter compiled for the channel count, so that its inner loops have a fixed length.
// The default stands for 4: the header check admits only 1 to 4.
bool unfilter(unsigned filter, unsigned char *row, const unsigned char *previous, std::size_t length,
              std::size_t channels) {
    switch (channels) {
    case 1:
        return unfilter<1>(filter, row, previous, length);
    case 2:
        return unfilter<2>(filter, row, previous, length);
    case 3:
        return unfilter<3>(filter, row, previous, length);
    default:
        return unfilter<4>(filter, row, previous, length);
    }
}

} // namespace

// Walks the chunks, inflates the gathered data, then unfilters it in place. `image` is assigned
// only at the very end, so a false return leaves it as it was.
bool decode_common_png(const unsigned char *data, std::size_t size, DecodedPng &image) {
    static constexpr unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (size < 8 || std::memcmp(data, signature, 8) != 0) {
        return false;
    }
    std::uint32_t width = 0, height = 0;
    std::size_t channels = 0;
    // The image data, where it lies in one chunk, or gathered from several.
    const unsigned char *compressed = nullptr;
    std::size_t compressed_size = 0;
    std::vector<unsigned char> gathered;
    enum { before_data, in_data, after_data } data_state = before_data;
    bool ended = false;
    std::size_t at = 8;
    for (bool first = true; !ended; first = false) {
        // A chunk takes at least 12 bytes: length, type and checksum, four each. `at` never passes
        // `size`, so the subtraction can't wrap.
        if (size - at < 12) {
            return false;
        }
        std::uint32_t length = big_endian(data + at);
        // Compared by subtraction, because adding a length from the file to `at` could overflow
        // where size_t is narrow.
        if (length > 0x7FFFFFFFu || size - at - 12 < length) {
            return false;
        }
        const unsigned char *type = data + at + 4;
        const unsigned char *body = data + at + 8;
        // The checksum covers the type and the body but not the length field.
        if (libdeflate_crc32(0, type, std::size_t{length} + 4) != big_endian(body + length)) {
            return false;
        }
        at += std::size_t{length} + 12;
        std::string_view name(reinterpret_cast<const char *>(type), 4);
        // Refuses both a first chunk that isn't IHDR and a second IHDR later on.
        if (first != (name == "IHDR")) {
            return false;
        }
        if (name == "IDAT") {
            if (data_state == after_data) {
                return false;
            }
            if (data_state == before_data) {
                compressed = body;
                compressed_size = length;
            } else {
                // Copying starts only with the second IDAT chunk; a lone one is inflated straight
                // from the caller's buffer.
                if (gathered.empty()) {
                    gathered.assign(compressed, compressed + compressed_size);
                }
                gathered.insert(gathered.end(), body, body + length);
            }
            data_state = in_data;
            continue;
        }
        // Any other chunk closes the run of IDAT chunks, and one that comes later is refused
        // above.
        if (data_state == in_data) {
            data_state = after_data;
        }
        if (name == "IHDR") {
            if (length != 13) {
                return false;
            }
            width = big_endian(body);
            height = big_endian(body + 4);
            unsigned depth = body[8], colour = body[9];
            // Compression, filter method and interlacing.
            if (depth != 8 || body[10] != 0 || body[11] != 0 || body[12] != 0) {
                return false;
            }
            // Colour type 3, the palette, falls through to 0 and is refused with the unknown
            // types.
            channels = colour == 0 ? 1 : colour == 2 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 0;
            if (channels == 0 || width == 0 || height == 0 || width > largest_side || height > largest_side ||
                std::uint64_t{width} * height > most_pixels) {
                return false;
            }
        } else if (name == "IEND") {
            ended = true;
        } else if ((type[0] & 0x20) == 0 || name == "tRNS" || name == "eXIf") {
            // Another critical chunk (a palette), or one that changes what
            // OpenCV makes of the pixels.
            return false;
        }
    }
    if (data_state == before_data) {
        return false;
    }
    if (!gathered.empty()) {
        compressed = gathered.data();
        compressed_size = gathered.size();
    }
    std::size_t stride = std::size_t{width} * channels;
    // Every row carries one filter byte in front: 100 x 50 RGB has a stride of 300 and takes 301 *
    // 50 = 15050 bytes.
    std::size_t raw_size = (stride + 1) * height;
    // Deflate makes at most 1032 bytes of one: data too short to fill the
    // image is damaged, and a header alone never makes us hold gigabytes.
    if (raw_size / most_inflated > compressed_size) {
        return false;
    }
    std::unique_ptr<unsigned char[]> raw(new (std::nothrow) unsigned char[raw_size]);
    // With no place given for the actual size, libdeflate succeeds only when the output fills
    // `raw_size` exactly, so no byte of the uninitialised buffer is left unset.
    if (!raw || libdeflate_zlib_decompress(decompressor(), compressed, compressed_size, raw.get(), raw_size,
                                           nullptr) != LIBDEFLATE_SUCCESS) {
        return false;
    }
    std::vector<unsigned char> zero_row(stride, 0);
    const unsigned char *previous = zero_row.data();
    // Rows must go from top to bottom, since each one needs the row above already unfiltered.
    for (std::size_t y = 0; y < height; ++y) {
        unsigned char *row = raw.get() + y * (stride + 1);
        if (!unfilter(row[0], row + 1, previous, stride, channels)) {
            return false;
        }
        previous = row + 1;
    }
    image.width = width;
    image.height = height;
    image.channels = channels;
    image.rows = std::move(raw);
    // The filter bytes stay in the buffer, so the step includes them and row() skips them.
    image.row_step = stride + 1;
    return true;
}

// The bounds are not checked: the caller keeps them inside the image and gives `out` three bytes
// per column. An empty range writes nothing.
void copy_bgr(const DecodedPng &image, std::size_t left, std::size_t top, std::size_t right,
              std::size_t bottom, unsigned char *out, std::size_t out_step) {
    std::size_t channels = image.channels;
    for (std::size_t y = top; y < bottom; ++y, out += out_step) {
        const unsigned char *in = image.row(y) + left * channels;
        unsigned char *pixel = out;
        if (channels >= 3) {
            // Stepping by the channel count passes over alpha in RGBA.
            for (std::size_t x = left; x < right; ++x, in += channels, pixel += 3) {
                pixel[0] = in[2];
                pixel[1] = in[1];
                pixel[2] = in[0];
            }
        } else {
            for (std::size_t x = left; x < right; ++x, in += channels, pixel += 3) {
                pixel[0] = pixel[1] = pixel[2] = in[0];
            }
        }
    }
}

} // namespace zimra_paddle_images
