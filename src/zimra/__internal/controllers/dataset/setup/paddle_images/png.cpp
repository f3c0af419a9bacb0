// PNG (ISO/IEC 15948, W3C PNG 2nd edition) for the common kind of file:
// chunks read and checked, the image data inflated at once, rows unfiltered
// (section 9) and turned into BGR.
#include "png.hpp"

#include <libdeflate.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace zimra_paddle_images {
namespace {

// OpenCV's and libpng's own limits: a larger image goes to OpenCV, which
// decides (and refuses it).
constexpr std::uint32_t largest_side = 1000000;
constexpr std::uint64_t most_pixels = 1ULL << 30;

std::uint32_t big_endian(const unsigned char *bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

struct DecompressorDeleter {
    void operator()(libdeflate_decompressor *d) const { libdeflate_free_decompressor(d); }
};

libdeflate_decompressor *decompressor() {
    thread_local std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> own(
        libdeflate_alloc_decompressor());
    return own.get();
}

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
// all zero for the first row.
bool unfilter(unsigned filter, unsigned char *row, const unsigned char *previous, std::size_t length,
              std::size_t pixel) {
    switch (filter) {
    case 0:
        return true;
    case 1:
        for (std::size_t i = pixel; i < length; ++i) {
            row[i] = static_cast<unsigned char>(row[i] + row[i - pixel]);
        }
        return true;
    case 2:
        for (std::size_t i = 0; i < length; ++i) {
            row[i] = static_cast<unsigned char>(row[i] + previous[i]);
        }
        return true;
    case 3:
        for (std::size_t i = 0; i < pixel; ++i) {
            row[i] = static_cast<unsigned char>(row[i] + (previous[i] >> 1));
        }
        for (std::size_t i = pixel; i < length; ++i) {
            row[i] = static_cast<unsigned char>(row[i] + ((row[i - pixel] + previous[i]) >> 1));
        }
        return true;
    case 4:
        for (std::size_t i = 0; i < pixel; ++i) {
            row[i] = static_cast<unsigned char>(row[i] + previous[i]);
        }
        for (std::size_t i = pixel; i < length; ++i) {
            row[i] = static_cast<unsigned char>(row[i] + paeth(row[i - pixel], previous[i], previous[i - pixel]));
        }
        return true;
    default:
        return false;
    }
}

} // namespace

bool decode_common_png(const unsigned char *data, std::size_t size, BgrImage &image) {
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
        if (size - at < 12) {
            return false;
        }
        std::uint32_t length = big_endian(data + at);
        if (length > 0x7FFFFFFFu || size - at - 12 < length) {
            return false;
        }
        const unsigned char *type = data + at + 4;
        const unsigned char *body = data + at + 8;
        if (libdeflate_crc32(0, type, std::size_t{length} + 4) != big_endian(body + length)) {
            return false;
        }
        at += std::size_t{length} + 12;
        std::string_view name(reinterpret_cast<const char *>(type), 4);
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
                if (gathered.empty()) {
                    gathered.assign(compressed, compressed + compressed_size);
                }
                gathered.insert(gathered.end(), body, body + length);
            }
            data_state = in_data;
            continue;
        }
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
    std::vector<unsigned char> raw((stride + 1) * height);
    if (libdeflate_zlib_decompress(decompressor(), compressed, compressed_size, raw.data(), raw.size(),
                                   nullptr) != LIBDEFLATE_SUCCESS) {
        return false;
    }
    std::vector<unsigned char> zero_row(stride, 0);
    const unsigned char *previous = zero_row.data();
    image.width = width;
    image.height = height;
    image.pixels.resize(std::size_t{width} * height * 3);
    for (std::size_t y = 0; y < height; ++y) {
        unsigned char *row = raw.data() + y * (stride + 1);
        if (!unfilter(row[0], row + 1, previous, stride, channels)) {
            return false;
        }
        previous = row + 1;
        const unsigned char *in = row + 1;
        unsigned char *out = image.pixels.data() + y * std::size_t{width} * 3;
        if (channels >= 3) {
            for (std::size_t x = 0; x < width; ++x, in += channels, out += 3) {
                out[0] = in[2];
                out[1] = in[1];
                out[2] = in[0];
            }
        } else {
            for (std::size_t x = 0; x < width; ++x, in += channels, out += 3) {
                out[0] = out[1] = out[2] = in[0];
            }
        }
    }
    return true;
}

} // namespace zimra_paddle_images
