#include "quiet_png.hpp"

#include <libdeflate.h>
#include <png.h>

#include <opencv2/imgcodecs.hpp>

#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace zimra_paddle_images {
namespace {

// What imread takes at most (CV_IO_MAX_IMAGE_PIXELS); libpng's own limit
// on a side is lower than OpenCV's, and refuses first.
constexpr std::uint64_t most_pixels = 1ULL << 30;

struct Source {
    const unsigned char *data;
    std::size_t size;
    std::size_t at = 0;
};

void read_source(png_structp png, png_bytep out, std::size_t count) {
    auto *source = static_cast<Source *>(png_get_io_ptr(png));
    if (count > source->size - source->at) {
        png_error(png, "Read Error"); // as libpng's own file reader says it
    }
    std::memcpy(out, source->data + source->at, count);
    source->at += count;
}

// In place of libpng's default handlers, which print: an error only ends
// the decode, and a warning leaves sound pixels.
[[noreturn]] void refuse(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void overlook(png_structp, png_const_charp) {}

// The decode's state, reached through a pointer that stays the same from
// setjmp on: after a longjmp its members are what libpng left, not values a
// register kept.
struct Decode {
    png_structp png = nullptr;
    png_infop info = nullptr;
    png_infop end = nullptr;
    std::vector<png_bytep> rows;

    Decode() {
        png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, refuse, overlook);
        if (png != nullptr) {
            info = png_create_info_struct(png);
            end = png_create_info_struct(png);
        }
    }
    Decode(const Decode &) = delete;
    Decode &operator=(const Decode &) = delete;
    ~Decode() { png_destroy_read_struct(&png, &info, &end); }
};

// The transformations OpenCV's PNG decoder sets for an 8-bit, 3-channel
// image, in its order: 16 bits cut to 8, alpha (and a transparent colour)
// dropped, palettes and grey of 1, 2 or 4 bits made 8-bit colour, BGR.
void ask_for_bgr(png_structp png, int depth, int colour) {
    if (depth == 16) {
        png_set_strip_16(png);
    }
    png_set_strip_alpha(png);
    if (colour == PNG_COLOR_TYPE_PALETTE) {
        png_set_palette_to_rgb(png);
    }
    if ((colour & PNG_COLOR_MASK_COLOR) == 0 && depth < 8) {
        png_set_expand_gray_1_2_4_to_8(png);
    }
    if ((colour & PNG_COLOR_MASK_COLOR) != 0) {
        png_set_bgr(png);
    } else {
        png_set_gray_to_rgb(png);
    }
    png_set_interlace_handling(png);
}

QuietPng read_pixels(Decode *d, Source *source, cv::Mat &bgr) {
    if (setjmp(png_jmpbuf(d->png)) != 0) {
        return QuietPng::refused;
    }
    png_set_read_fn(d->png, source, read_source);
    png_read_info(d->png, d->info);
    png_uint_32 width = png_get_image_width(d->png, d->info);
    png_uint_32 height = png_get_image_height(d->png, d->info);
    if (std::uint64_t{width} * height > most_pixels) {
        return QuietPng::too_large;
    }
    ask_for_bgr(d->png, png_get_bit_depth(d->png, d->info), png_get_color_type(d->png, d->info));
    png_read_update_info(d->png, d->info);
    bgr.create(static_cast<int>(height), static_cast<int>(width), CV_8UC3);
    d->rows.resize(height);
    for (png_uint_32 y = 0; y < height; ++y) {
        d->rows[y] = bgr.ptr(static_cast<int>(y));
    }
    png_read_image(d->png, d->rows.data());
    png_read_end(d->png, d->end);
    return QuietPng::decoded;
}

std::string exif_of(png_structp png, png_infop info) {
    png_uint_32 size = 0;
    png_bytep exif = nullptr;
    if (png_get_eXIf_1(png, info, &size, &exif) == 0 || exif == nullptr) {
        return {};
    }
    return std::string(reinterpret_cast<const char *>(exif), size);
}

void put_chunk(std::string &png, const char *type, const std::string &body) {
    auto put32 = [&](std::uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            png += static_cast<char>((value >> shift) & 0xff);
        }
    };
    put32(static_cast<std::uint32_t>(body.size()));
    std::string typed = type + body;
    png += typed;
    put32(libdeflate_crc32(0, typed.data(), typed.size()));
}

// How OpenCV turns an image with these eXIf chunks (before and after the
// image data), asked of OpenCV itself, so that every quirk of its EXIF
// reading is kept: a 2 x 2 image of four colours with the same chunks,
// decoded, shows which of the eight turns it took. 1 leaves it as it is.
int opencv_orientation(const std::string &before, const std::string &after) {
    static const unsigned char rgb[2][6] = {{10, 20, 30, 40, 50, 60}, {70, 80, 90, 100, 110, 120}};
    std::string rows;
    for (const auto &row : rgb) {
        rows += '\0'; // no filter
        rows.append(reinterpret_cast<const char *>(row), sizeof row);
    }
    // A zlib stream of one stored deflate block.
    std::string data = "\x78\x01\x01";
    data += static_cast<char>(rows.size());
    data += '\0';
    data += static_cast<char>(~rows.size() & 0xff);
    data += '\xff';
    data += rows;
    std::uint32_t adler = libdeflate_adler32(1, rows.data(), rows.size());
    for (int shift = 24; shift >= 0; shift -= 8) {
        data += static_cast<char>((adler >> shift) & 0xff);
    }
    std::string png = "\x89PNG\r\n\x1a\n";
    put_chunk(png, "IHDR", std::string("\0\0\0\x02\0\0\0\x02\x08\x02\0\0\0", 13));
    if (!before.empty()) {
        put_chunk(png, "eXIf", before);
    }
    put_chunk(png, "IDAT", data);
    if (!after.empty()) {
        put_chunk(png, "eXIf", after);
    }
    put_chunk(png, "IEND", "");
    cv::Mat turned = cv::imdecode(cv::Mat(1, static_cast<int>(png.size()), CV_8UC1, png.data()), cv::IMREAD_COLOR);
    cv::Mat bgr(2, 2, CV_8UC3);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 2; ++x) {
            bgr.at<cv::Vec3b>(y, x) = cv::Vec3b(rgb[y][3 * x + 2], rgb[y][3 * x + 1], rgb[y][3 * x]);
        }
    }
    for (int orientation = 1; orientation <= 8 && !turned.empty(); ++orientation) {
        cv::Mat candidate = bgr.clone();
        orient(candidate, orientation);
        if (candidate.size() == turned.size() && cv::norm(candidate, turned, cv::NORM_INF) == 0) {
            return orientation;
        }
    }
    return 1;
}

} // namespace

void orient(cv::Mat &image, int orientation) {
    if (orientation >= 5 && orientation <= 8) {
        cv::transpose(image, image);
    }
    switch (orientation) {
    case 2:
    case 6:
        cv::flip(image, image, 1);
        break;
    case 3:
    case 7:
        cv::flip(image, image, -1);
        break;
    case 4:
    case 8:
        cv::flip(image, image, 0);
        break;
    default:
        break;
    }
}

QuietPng decode_quiet_png(const unsigned char *data, std::size_t size, cv::Mat &bgr) {
    Decode decode;
    if (decode.png == nullptr || decode.info == nullptr || decode.end == nullptr) {
        throw std::bad_alloc();
    }
    Source source{data, size};
    QuietPng read = read_pixels(&decode, &source, bgr);
    if (read != QuietPng::decoded) {
        bgr.release();
        return read;
    }
    std::string before = exif_of(decode.png, decode.info);
    std::string after = exif_of(decode.png, decode.end);
    if (!before.empty() || !after.empty()) {
        orient(bgr, opencv_orientation(before, after));
    }
    return QuietPng::decoded;
}

} // namespace zimra_paddle_images
