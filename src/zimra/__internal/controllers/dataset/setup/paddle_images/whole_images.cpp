#include "whole_images.hpp"

#include "paddle_images.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace zimra_paddle_images {
namespace {

std::uint32_t dword(const unsigned char *at) {
    return at[0] | (std::uint32_t{at[1]} << 8) | (std::uint32_t{at[2]} << 16) | (std::uint32_t{at[3]} << 24);
}

std::uint32_t word(const unsigned char *at) { return at[0] | (std::uint32_t{at[1]} << 8); }

// The sizes OpenCV's imread takes at most (CV_IO_MAX_IMAGE_WIDTH, ...).
constexpr std::int64_t most_side = 1 << 20;
constexpr std::int64_t most_pixels = std::int64_t{1} << 30;

// Whether `rows` rows of `row` bytes fit in `room` bytes.
bool fits(std::uint64_t row, std::uint64_t rows, std::uint64_t room) { return row == 0 || rows <= room / row; }

enum Compression : std::uint32_t { rgb = 0, rle8 = 1, rle4 = 2, bitfields = 3 };

// Where OpenCV's decoder of run-length bitmaps stands: it fills pixels
// along a row and on to the next ones, a row's end moving it down a row.
struct Runs {
    std::int64_t width, height;
    std::int64_t x = 0, y = 0;

    // Reaching a row's end, even with nothing to fill, moves down.
    void fill(std::int64_t count) {
        if (x + count < width) {
            x += count;
            return;
        }
        count -= width - x;
        y += 1 + count / width;
        x = count % width;
    }
};

// Whether OpenCV's decoder of the runs of an RLE4 or RLE8 bitmap at `at`
// stops before the file's end: walked as it walks them, to the last row (an
// RLE4 bitmap's end mark ends only its own row there), or to a run past a
// row's end, where it gives up without a word.
bool runs_complete(const unsigned char *at, const unsigned char *end, std::int64_t width, std::int64_t height,
                   bool four_bits) {
    Runs runs{width, height};
    bool row_just_ended = false; // by an RLE8 run, whose row's end mark then moves nothing
    while (true) {
        if (end - at < 2) {
            return false;
        }
        std::int64_t count = at[0], code = at[1];
        at += 2;
        if (count != 0 || code > 2) {
            std::int64_t pixels = count != 0 ? count : code;
            if (runs.x + pixels > width) {
                return true;
            }
            if (count == 0) {
                std::int64_t bytes = four_bits ? (((code + 1) >> 1) + 1) & ~std::int64_t{1} : (code + 1) & ~std::int64_t{1};
                if (end - at < bytes) {
                    return false;
                }
                at += bytes;
                runs.x += pixels;
                row_just_ended = false;
            } else if (four_bits) {
                runs.x += pixels;
            } else {
                std::int64_t y = runs.y;
                runs.fill(pixels);
                row_just_ended = runs.y != y;
            }
            if (!four_bits && runs.y >= height) {
                return true;
            }
            continue;
        }
        std::int64_t across = width - runs.x, down = height - runs.y;
        if (code == 2) {
            if (end - at < 2) {
                return false;
            }
            across = at[0];
            down = at[1];
            at += 2;
        }
        if (four_bits) {
            runs.fill(code == 2 ? across : width - runs.x);
        } else if (code != 0 || !row_just_ended || runs.x > 0) {
            runs.fill(across + (code != 0 ? down * width : 0));
        }
        row_just_ended = false;
        if (runs.y >= height) {
            return true;
        }
    }
}

bool bmp_is_whole(const unsigned char *data, std::size_t size) {
    const unsigned char *end = data + size;
    if (size < 18) {
        return false;
    }
    std::uint64_t offset = dword(data + 10);
    std::uint64_t header = dword(data + 14);
    if (header == 0 || header > INT_MAX) {
        return false; // OpenCV throws on it
    }
    std::int64_t width, height;
    std::uint32_t bits, compression, colours = 0;
    if (header >= 36) {
        if (size < 50) {
            return false;
        }
        width = static_cast<std::int32_t>(dword(data + 18));
        height = static_cast<std::int32_t>(dword(data + 22));
        bits = word(data + 28);
        compression = dword(data + 30);
        colours = dword(data + 46);
        if (compression > bitfields) {
            return false; // OpenCV throws on it
        }
    } else if (header == 12) {
        if (size < 26) {
            return false;
        }
        width = word(data + 18);
        height = word(data + 20);
        bits = word(data + 24);
        compression = rgb;
    } else {
        return true; // OpenCV refuses it without reading further
    }
    bool taken = (compression == rgb && (bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32)) ||
                 (compression == bitfields && (bits == 16 || bits == 32)) || (compression == rle4 && bits == 4) ||
                 (compression == rle8 && bits == 8);
    if (width <= 0 || height == 0 || !taken) {
        return true;
    }
    // What OpenCV reads right after the header: a palette, or 16-bit masks.
    std::uint64_t more = 0;
    if (bits <= 8) {
        if (colours > 256) {
            return false; // OpenCV throws on it
        }
        std::uint64_t entries = colours == 0 || header == 12 ? 1U << bits : colours;
        more = entries * (header == 12 ? 3 : 4);
    } else if (bits == 16 && compression == bitfields) {
        more = 12;
    }
    if (more > 0 && 14 + header + more > size) {
        return false;
    }
    if (offset > size) {
        return false;
    }
    if (height < 0) {
        height = -height;
    }
    if (compression == rle4 || compression == rle8) {
        return runs_complete(data + offset, end, width, height, compression == rle4);
    }
    std::uint64_t row = ((static_cast<std::uint64_t>(width) * bits + 7) / 8 + 3) & ~std::uint64_t{3};
    return fits(row, static_cast<std::uint64_t>(height), size - offset);
}

// Reads numbers as OpenCV's PxM decoder reads them: whitespace and comments
// skipped, and the byte after the digits taken too. False where the
// decoder would throw: at the file's end, on any other byte, or past INT_MAX.
struct Numbers {
    const unsigned char *at;
    const unsigned char *end;

    bool next(std::int64_t &value, int most_digits = 0) {
        int code;
        if (!take(code)) {
            return false;
        }
        while (!std::isdigit(code)) {
            if (code == '#') {
                do {
                    if (!take(code)) {
                        return false;
                    }
                } while (code != '\n' && code != '\r');
                if (!take(code)) {
                    return false;
                }
            } else if (std::isspace(code)) {
                while (std::isspace(code)) {
                    if (!take(code)) {
                        return false;
                    }
                }
            } else {
                return false;
            }
        }
        value = 0;
        int digits = 0;
        do {
            value = value * 10 + (code - '0');
            if (value > INT_MAX) {
                return false;
            }
            if (most_digits != 0 && ++digits >= most_digits) {
                return true;
            }
            if (!take(code)) {
                return false;
            }
        } while (std::isdigit(code));
        return true;
    }

    bool take(int &code) {
        if (at == end) {
            return false;
        }
        code = *at++;
        return true;
    }
};

bool pnm_is_whole(const unsigned char *data, std::size_t size) {
    char type = static_cast<char>(data[1]);
    Numbers numbers{data + 2, data + size};
    std::int64_t width, height, most = 1;
    if (!numbers.next(width) || !numbers.next(height)) {
        return false;
    }
    bool bitmap = type == '1' || type == '4';
    if (!bitmap && !numbers.next(most)) {
        return false;
    }
    if (most > 65535) {
        return false; // OpenCV throws on it
    }
    if (width == 0 || height == 0 || most == 0) {
        return true; // OpenCV refuses it without a word
    }
    std::int64_t channels = type == '3' || type == '6' ? 3 : 1;
    if (type >= '4') {
        std::int64_t row = bitmap ? (width + 7) / 8 : width * channels * (most > 255 ? 2 : 1);
        return fits(static_cast<std::uint64_t>(row), static_cast<std::uint64_t>(height),
                    static_cast<std::uint64_t>(numbers.end - numbers.at));
    }
    std::int64_t value;
    for (std::int64_t count = width * height * channels; count > 0; --count) {
        if (!numbers.next(value, bitmap ? 1 : 0)) {
            return false;
        }
    }
    return true;
}

// A PFM header's number as OpenCV's decoder reads it: the bytes up to a
// whitespace byte, which it takes too, 2047 at most. False where it throws:
// at the file's end, or on a byte past ASCII.
bool pfm_token(const unsigned char *&at, const unsigned char *end, std::string &token) {
    token.clear();
    for (int i = 0; i < 2048; ++i) {
        if (at == end || *at >= 128) {
            return false;
        }
        char c = static_cast<char>(*at++);
        if (std::isspace(static_cast<unsigned char>(c))) {
            break;
        }
        token += c;
    }
    return true;
}

bool pfm_is_whole(const unsigned char *data, std::size_t size) {
    if (data[2] != '\n') {
        return false; // OpenCV throws on it
    }
    const unsigned char *at = data + 3, *end = data + size;
    std::string width_text, height_text, scale_text;
    if (!pfm_token(at, end, width_text) || !pfm_token(at, end, height_text) || !pfm_token(at, end, scale_text)) {
        return false;
    }
    std::int64_t width = std::atoi(width_text.c_str()), height = std::atoi(height_text.c_str());
    if (width <= 0 || height <= 0 || width > most_side || height > most_side || width * height > most_pixels) {
        return true; // OpenCV's imread refuses the size without a word
    }
    std::uint64_t row = static_cast<std::uint64_t>(width) * (data[1] == 'F' ? 3 : 1) * 4;
    // OpenCV asserts the scale after the pixels, NaN and zero failing.
    return fits(row, static_cast<std::uint64_t>(height), static_cast<std::uint64_t>(end - at)) &&
           std::fabs(static_cast<float>(std::atof(scale_text.c_str()))) > 0.0f;
}

} // namespace

int broken_fault(const unsigned char *data, std::size_t size) {
    if (size >= 2 && data[0] == 'B' && data[1] == 'M') {
        return bmp_is_whole(data, size) ? 0 : ZIMRA_PADDLE_IMAGES_DAMAGED_BMP;
    }
    // OpenCV's PxM signature: "P1" to "P6" and whitespace.
    if (size >= 3 && data[0] == 'P' && data[1] >= '1' && data[1] <= '6' && std::isspace(data[2])) {
        static const int faults[] = {ZIMRA_PADDLE_IMAGES_DAMAGED_PBM, ZIMRA_PADDLE_IMAGES_DAMAGED_PGM,
                                     ZIMRA_PADDLE_IMAGES_DAMAGED_PPM};
        return pnm_is_whole(data, size) ? 0 : faults[(data[1] - '1') % 3];
    }
    if (size >= 3 && data[0] == 'P' && (data[1] == 'f' || data[1] == 'F') && std::isspace(data[2])) {
        return pfm_is_whole(data, size) ? 0 : ZIMRA_PADDLE_IMAGES_DAMAGED_PFM;
    }
    return 0;
}

} // namespace zimra_paddle_images
