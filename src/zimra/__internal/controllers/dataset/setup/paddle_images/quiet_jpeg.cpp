#include "quiet_jpeg.hpp"

#include "quiet_png.hpp"

#include <opencv2/imgcodecs.hpp>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

// jpeglib.h first: jerror.h's list of messages depends on its settings.
#include <jpeglib.h>

#include <jerror.h>

namespace zimra_paddle_images {
namespace {

// What imread takes at most (CV_IO_MAX_IMAGE_PIXELS).
constexpr std::uint64_t most_pixels = 1ULL << 30;

constexpr int app1 = JPEG_APP0 + 1;

// In place of libjpeg's default error manager, which prints: an error ends
// the decode, and so does a warning that the data is corrupt or cut short.
// Other warnings (an unknown JFIF revision, an odd colour transform code)
// leave pixels that OpenCV gave as well, and are overlooked.
struct Errors {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    QuietJpeg outcome = QuietJpeg::damaged;
};

bool corrupt(int code) {
    switch (code) {
    case JWRN_JPEG_EOF:
    case JWRN_EXTRANEOUS_DATA:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC:
    case JWRN_BOGUS_PROGRESSION:
        return true;
    default:
        return false;
    }
}

// Faults that say what libjpeg can't do rather than what is wrong with the
// file.
bool unsupported(int code) {
    switch (code) {
    case JERR_BAD_PRECISION:
    case JERR_SOF_UNSUPPORTED:
    case JERR_CONVERSION_NOTIMPL:
    case JERR_NOT_COMPILED:
    case JERR_OUT_OF_MEMORY:
        return true;
    default:
        return false;
    }
}

[[noreturn]] void refuse(j_common_ptr cinfo) {
    auto *errors = reinterpret_cast<Errors *>(cinfo->err);
    errors->outcome = unsupported(errors->manager.msg_code) ? QuietJpeg::undecodable : QuietJpeg::damaged;
    std::longjmp(errors->jump, 1);
}

void weigh(j_common_ptr cinfo, int level) {
    auto *errors = reinterpret_cast<Errors *>(cinfo->err);
    if (level < 0 && corrupt(errors->manager.msg_code)) {
        errors->outcome = QuietJpeg::damaged;
        std::longjmp(errors->jump, 1);
    }
}

void say_nothing(j_common_ptr) {}

// The decode's state, reached through a pointer that stays the same from
// setjmp on: after a longjmp its members are what libjpeg left, not values a
// register kept.
struct Decode {
    Errors errors;
    jpeg_decompress_struct cinfo{};
    bool created = false;
    std::vector<unsigned char> cmyk;
    // The first APP1 segment, where an EXIF orientation lives, if any:
    // libjpeg lets its saved segments go when the decode finishes.
    std::vector<unsigned char> exif_segment;

    Decode() {
        cinfo.err = jpeg_std_error(&errors.manager);
        errors.manager.error_exit = refuse;
        errors.manager.emit_message = weigh;
        errors.manager.output_message = say_nothing;
    }
    Decode(const Decode &) = delete;
    Decode &operator=(const Decode &) = delete;
    ~Decode() {
        if (created) {
            jpeg_destroy_decompress(&cinfo);
        }
    }
};

// As OpenCV converts the CMYK (or YCCK) rows libjpeg gives: Adobe's
// inverted inks, as most writers store them.
void cmyk_to_bgr(const unsigned char *cmyk, unsigned char *bgr, JDIMENSION width) {
    for (JDIMENSION x = 0; x < width; ++x, cmyk += 4, bgr += 3) {
        int k = cmyk[3];
        bgr[2] = static_cast<unsigned char>(k - ((255 - cmyk[0]) * k >> 8));
        bgr[1] = static_cast<unsigned char>(k - ((255 - cmyk[1]) * k >> 8));
        bgr[0] = static_cast<unsigned char>(k - ((255 - cmyk[2]) * k >> 8));
    }
}

// libjpeg fills in the standard Huffman tables of a motion-JPEG frame that
// has none, as OpenCV does before decoding: the two give the same pixels.
QuietJpeg read_pixels(Decode *d, const unsigned char *data, std::size_t size, cv::Mat &bgr) {
    if (setjmp(d->errors.jump) != 0) {
        return d->errors.outcome;
    }
    jpeg_create_decompress(&d->cinfo);
    d->created = true;
    jpeg_mem_src(&d->cinfo, data, static_cast<unsigned long>(size));
    jpeg_save_markers(&d->cinfo, app1, 0xffff);
    jpeg_read_header(&d->cinfo, TRUE);
    for (jpeg_saved_marker_ptr marker = d->cinfo.marker_list; marker != nullptr; marker = marker->next) {
        if (marker->marker == app1) {
            d->exif_segment.assign(marker->data, marker->data + marker->data_length);
            break;
        }
    }
    bool four = d->cinfo.num_components == 4;
    d->cinfo.out_color_space = four ? JCS_CMYK : JCS_EXT_BGR;
    d->cinfo.out_color_components = four ? 4 : 3;
    jpeg_calc_output_dimensions(&d->cinfo);
    JDIMENSION width = d->cinfo.output_width;
    JDIMENSION height = d->cinfo.output_height;
    if (std::uint64_t{width} * height > most_pixels) {
        return QuietJpeg::too_large;
    }
    bgr.create(static_cast<int>(height), static_cast<int>(width), CV_8UC3);
    if (four) {
        d->cmyk.resize(std::size_t{width} * 4);
    }
    jpeg_start_decompress(&d->cinfo);
    while (d->cinfo.output_scanline < height) {
        unsigned char *row = bgr.ptr(static_cast<int>(d->cinfo.output_scanline));
        JSAMPROW into = four ? d->cmyk.data() : row;
        jpeg_read_scanlines(&d->cinfo, &into, 1);
        if (four) {
            cmyk_to_bgr(d->cmyk.data(), row, width);
        }
    }
    jpeg_finish_decompress(&d->cinfo);
    return QuietJpeg::decoded;
}

// How OpenCV turns an image whose first APP1 segment is `segment`, asked of
// OpenCV itself, so that every quirk of its EXIF reading is kept: a
// 16 x 16 image of four grey squares with the same segment, decoded, shows
// which of the eight turns it took. 1 leaves it as it is.
int opencv_orientation(const std::vector<unsigned char> &segment) {
    static const cv::Mat squares = [] {
        cv::Mat image(16, 16, CV_8UC3);
        for (int y = 0; y < 16; ++y) {
            for (int x = 0; x < 16; ++x) {
                auto grey = static_cast<unsigned char>(40 + 60 * (2 * (y / 8) + x / 8));
                image.at<cv::Vec3b>(y, x) = cv::Vec3b(grey, grey, grey);
            }
        }
        return image;
    }();
    static const std::vector<unsigned char> plain = [] {
        std::vector<unsigned char> encoded;
        cv::imencode(".jpg", squares, encoded, {cv::IMWRITE_JPEG_QUALITY, 100});
        return encoded;
    }();
    if (plain.size() < 2) {
        return 1;
    }
    std::size_t length = segment.size() + 2;
    const unsigned char head[6] = {0xFF, 0xD8, 0xFF, static_cast<unsigned char>(app1),
                                   static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length & 0xff)};
    std::vector<unsigned char> probe(sizeof head + segment.size() + plain.size() - 2);
    std::memcpy(probe.data(), head, sizeof head);
    std::memcpy(probe.data() + sizeof head, segment.data(), segment.size());
    std::memcpy(probe.data() + sizeof head + segment.size(), plain.data() + 2, plain.size() - 2);
    cv::Mat turned = cv::imdecode(probe, cv::IMREAD_COLOR);
    int best = 1;
    double nearest = 0;
    for (int orientation = 1; orientation <= 8 && !turned.empty(); ++orientation) {
        cv::Mat candidate = squares.clone();
        orient(candidate, orientation);
        if (candidate.size() != turned.size()) {
            continue;
        }
        double distance = cv::norm(candidate, turned, cv::NORM_INF);
        if (orientation == 1 || distance < nearest) {
            best = orientation;
            nearest = distance;
        }
    }
    return best;
}

} // namespace

bool has_jpeg_signature(const unsigned char *data, std::size_t size) {
    return size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

QuietJpeg decode_quiet_jpeg(const unsigned char *data, std::size_t size, cv::Mat &bgr) {
    Decode decode;
    QuietJpeg read = read_pixels(&decode, data, size, bgr);
    if (read != QuietJpeg::decoded) {
        bgr.release();
        return read;
    }
    // OpenCV reads EXIF only from a segment longer than its "Exif\0\0".
    if (decode.exif_segment.size() > 6) {
        orient(bgr, opencv_orientation(decode.exif_segment));
    }
    return QuietJpeg::decoded;
}

} // namespace zimra_paddle_images
