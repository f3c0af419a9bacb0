// The image work of the PaddleOCR conversion: decoding, cropping and
// encoding, behind the C interface of paddle_images.h.
#include "paddle_images.h"

#include "png.hpp"
#include "quiet_jpeg.hpp"
#include "quiet_png.hpp"
#include "whole_images.hpp"

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

// Turns an image file into an opaque handle, cuts rectangles out of it and hands them back as
// encoded bytes or as a written file, through plain C functions. A decode reads the whole file,
// then picks a decoder by content, and its pixels end up in one of two stores inside the handle.
// The size and crop functions look at which store is filled, so callers need not know. The caller
// frees the handle after its last crop, and frees encoded bytes separately.
#define ZIMRA_EXPORT extern "C" __attribute__((visibility("default")))

// Decoded here (a PNG of the common kind), or else into an OpenCV image
// (every other PNG by libpng, every other kind by OpenCV).
struct zimra_paddle_image {
    // A non-null rows in here marks this store as the one in use; otherwise the pixels are in bgr.
    zimra_paddle_images::DecodedPng png;
    cv::Mat bgr;
};

namespace {

// Appends to content without clearing it. fread returns 0 both at the end and on an error, so
// ferror tells them apart; an empty file counts as read.
bool read_file(const char *path, std::string &content) {
    std::FILE *file = std::fopen(path, "rb");
    if (file == nullptr) {
        return false;
    }
    char chunk[1 << 16];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        content.append(chunk, got);
    }
    bool ok = std::ferror(file) == 0;
    std::fclose(file);
    return ok;
}

// OpenCV's own log lines ("[ WARN:0@0.024] ... imread_(...): can't open/read
// file") would reach the user's console beside the conversion's line about
// the same image, which already says it. Set as the library loads, before
// any image is read.
const bool opencv_quiet = [] {
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    return true;
}();

constexpr unsigned char png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

} // namespace

ZIMRA_EXPORT int zimra_paddle_images_version(void) { return ZIMRA_PADDLE_IMAGES_VERSION; }

// Sets OpenCV's thread count for the whole process, not for one image.
ZIMRA_EXPORT void zimra_paddle_images_one_thread(void) { cv::setNumThreads(1); }

ZIMRA_EXPORT int zimra_paddle_images_can_write(const char *extension) {
    try {
        // OpenCV judges by a file name, so the extension needs its dot: ".jpg" is asked about as
        // "crop.jpg".
        return cv::haveImageWriter(std::string("crop") + extension) ? 1 : 0;
    } catch (const cv::Exception &) {
        return 0;
    }
}

// Returns a handle for the caller to free, or null with the reason in fault. The fault is set
// before any work, so it holds a value after success too and means something only with a null
// result.
ZIMRA_EXPORT zimra_paddle_image *zimra_paddle_images_decode(const char *path, int *fault) {
    *fault = ZIMRA_PADDLE_IMAGES_UNDECODED;
    auto *image = new (std::nothrow) zimra_paddle_image;
    if (image == nullptr) {
        return nullptr;
    }
    try {
        std::string content;
        if (!read_file(path, content)) {
            // OpenCV could read it no better.
            *fault = ZIMRA_PADDLE_IMAGES_UNREAD;
            delete image;
            return nullptr;
        }
        const auto *bytes = reinterpret_cast<const unsigned char *>(content.data());
        if (zimra_paddle_images::decode_common_png(bytes, content.size(), image->png)) {
            return image;
        }
        // The length test comes first, so that memcmp never reads past the end of a shorter file.
        if (content.size() >= sizeof png_signature && std::memcmp(bytes, png_signature, sizeof png_signature) == 0) {
            // Every other PNG, OpenCV's pixels without libpng's lines.
            if (zimra_paddle_images::decode_quiet_png(bytes, content.size(), image->bgr) ==
                zimra_paddle_images::QuietPng::refused) {
                *fault = ZIMRA_PADDLE_IMAGES_DAMAGED_PNG;
            }
        } else if (zimra_paddle_images::has_jpeg_signature(bytes, content.size())) {
            // OpenCV's pixels without libjpeg's lines.
            if (zimra_paddle_images::decode_quiet_jpeg(bytes, content.size(), image->bgr) ==
                zimra_paddle_images::QuietJpeg::damaged) {
                *fault = ZIMRA_PADDLE_IMAGES_DAMAGED_JPEG;
            }
        } else if (int broken = zimra_paddle_images::broken_fault(bytes, content.size())) {
            *fault = broken;
        } else {
            // Every other kind: OpenCV decides.
            image->bgr = cv::imread(path, cv::IMREAD_COLOR);
        }
    } catch (const cv::Exception &) {
        image->bgr = cv::Mat();
    } catch (const std::bad_alloc &) {
        image->bgr = cv::Mat();
    }
    // The branches above report failure by leaving bgr empty; this one check turns that into a
    // null result, with whichever fault was set.
    if (image->bgr.empty()) {
        delete image;
        return nullptr;
    }
    return image;
}

ZIMRA_EXPORT int zimra_paddle_images_columns(const zimra_paddle_image *image) {
    return image->png.rows ? static_cast<int>(image->png.width) : image->bgr.cols;
}

ZIMRA_EXPORT int zimra_paddle_images_rows(const zimra_paddle_image *image) {
    return image->png.rows ? static_cast<int>(image->png.height) : image->bgr.rows;
}

namespace {

// Right and bottom are exclusive: left 10 and right 50 give 40 columns. From the PNG store the
// pixels are copied into a new matrix; from bgr the crop is a view sharing the image's pixels, so
// it must not be drawn on.
cv::Mat crop_of(const zimra_paddle_image *image, int left, int top, int right, int bottom) {
    cv::Mat crop;
    if (image->png.rows) {
        crop.create(bottom - top, right - left, CV_8UC3);
        zimra_paddle_images::copy_bgr(image->png, static_cast<std::size_t>(left), static_cast<std::size_t>(top),
                                      static_cast<std::size_t>(right), static_cast<std::size_t>(bottom), crop.data,
                                      crop.step[0]);
    } else {
        crop = image->bgr(cv::Range(top, bottom), cv::Range(left, right));
    }
    return crop;
}

} // namespace

// Returns 1 with data and size set, or 0 with both untouched. The reason is filled from an OpenCV
// exception, cut to fit reason_size, and stays empty for other failures.
ZIMRA_EXPORT int zimra_paddle_images_encode_crop(const zimra_paddle_image *image, int left, int top, int right,
                                                 int bottom, const char *extension, unsigned char **data,
                                                 size_t *size, char *reason, size_t reason_size) {
    if (reason_size > 0) {
        reason[0] = '\0';
    }
    try {
        std::vector<unsigned char> encoded;
        if (!cv::imencode(extension, crop_of(image, left, top, right, bottom), encoded)) {
            return 0;
        }
        // malloc(0) may return null, which would look like a failed allocation, so at least one
        // byte is asked for.
        auto *bytes = static_cast<unsigned char *>(std::malloc(encoded.empty() ? 1 : encoded.size()));
        if (bytes == nullptr) {
            return 0;
        }
        std::memcpy(bytes, encoded.data(), encoded.size());
        *data = bytes;
        *size = encoded.size();
        return 1;
    } catch (const cv::Exception &error) {
        if (reason_size > 0) {
            std::snprintf(reason, reason_size, "%s", error.what());
        }
        return 0;
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

// Pairs with the malloc in the encode function, so the bytes are released by the same C library
// that allocated them.
ZIMRA_EXPORT void zimra_paddle_images_free_bytes(unsigned char *data) { std::free(data); }

// The format follows from the extension of path. A 0 with an empty reason means that OpenCV
// declined without throwing.
ZIMRA_EXPORT int zimra_paddle_images_write_crop(const zimra_paddle_image *image, int left, int top, int right,
                                                int bottom, const char *path, char *reason, size_t reason_size) {
    if (reason_size > 0) {
        reason[0] = '\0';
    }
    try {
        return cv::imwrite(path, crop_of(image, left, top, right, bottom)) ? 1 : 0;
    } catch (const cv::Exception &error) {
        if (reason_size > 0) {
            std::snprintf(reason, reason_size, "%s", error.what());
        }
        return 0;
    }
}

ZIMRA_EXPORT void zimra_paddle_images_free(zimra_paddle_image *image) { delete image; }
