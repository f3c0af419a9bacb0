/*
 * Extracts pixel dimensions from at most the first 64 KiB of an image file, without decoding it.
 * The result is a (width, height) pair, while nullopt covers both a failed read and a header the
 * parser declines. PNG is answered from fixed offsets, GIF is declined, and anything else must
 * open with ff d8 to reach the JPEG marker walk.
 */
#include "image_headers.hpp"

#include <zimra_runtime/posix.hpp>

#include <cstring>

#include <fcntl.h>

namespace zimra_dataset_setup {

namespace {

unsigned be16(const unsigned char *p) { return (unsigned(p[0]) << 8) | p[1]; }
unsigned long be32(const unsigned char *p) {
    return (static_cast<unsigned long>(p[0]) << 24) | (static_cast<unsigned long>(p[1]) << 16) |
           (static_cast<unsigned long>(p[2]) << 8) | p[3];
}

// c4, c8 and cc sit inside the range but are not frame headers: c4, for example, defines Huffman
// tables.
bool is_start_of_frame(unsigned marker) {
    return marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
}

} // namespace

std::optional<std::pair<long long, long long>> image_header_size(const std::string &path) {
    // Enough for the markers ahead of a JPEG's frame header in practice; a
    // header that does not fit is left to imagesize.
    constexpr std::size_t head_bytes = 1 << 16;
    zrt::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        return std::nullopt;
    }
    std::string head(head_bytes, '\0');
    std::size_t filled = 0;
    if (zrt::read_up_to(file.get(), head.data(), head.size(), filled) != 0) {
        return std::nullopt;
    }
    const auto *bytes = reinterpret_cast<const unsigned char *>(head.data());
    static const unsigned char png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // The signature takes bytes 0-7 and the IHDR length 8-11, so the type is at 12, width at 16
    // and height at 20.
    if (filled >= 26 && std::memcmp(bytes, png, 8) == 0) {
        if (std::memcmp(bytes + 12, "IHDR", 4) != 0) {
            return std::nullopt;
        }
        return std::make_pair(static_cast<long long>(be32(bytes + 16)),
                              static_cast<long long>(be32(bytes + 20)));
    }
    if (filled >= 10 && (std::memcmp(bytes, "GIF87a", 6) == 0 || std::memcmp(bytes, "GIF89a", 6) == 0)) {
        return std::nullopt;
    }
    if (filled < 2 || bytes[0] != 0xff || bytes[1] != 0xd8) {
        return std::nullopt;
    }
    // JPEG: the last frame header ahead of the scan. An APP1 segment may hold
    // an EXIF orientation that swaps the sides: imagesize decides those.
    std::optional<std::pair<long long, long long>> size;
    std::size_t position = 2;
    for (;;) {
        std::size_t marker_start = position;
        while (marker_start < filled && bytes[marker_start] != 0xff) {
            ++marker_start;
        }
        std::size_t cursor = marker_start + 1;
        while (cursor < filled && bytes[cursor] == 0xff) {
            ++cursor;
        }
        // If no ff was found, cursor is already filled + 1, hence >= rather than ==. This also
        // ends the walk when a segment length jumps past the buffer.
        if (cursor >= filled) {
            return std::nullopt;
        }
        unsigned marker = bytes[cursor];
        position = cursor + 1;
        if (marker == 0xd9 || marker == 0xda) {
            return size;
        }
        // These markers stand alone, with no length field to read.
        if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
            continue;
        }
        if (marker == 0xe1 || position + 2 > filled) {
            return std::nullopt;
        }
        // The length counts its own two bytes: 16 read at position 4 puts the next marker at 20.
        unsigned segment = be16(bytes + position);
        if (segment < 2) {
            return std::nullopt;
        }
        if (is_start_of_frame(marker)) {
            if (position + 2 + 6 > filled || segment - 2 < 6) {
                return std::nullopt;
            }
            // Payload byte 0 is the sample precision, then height precedes width, so the pair is
            // built in reverse.
            const unsigned char *payload = bytes + position + 2;
            size = std::make_pair(static_cast<long long>(be16(payload + 3)),
                                  static_cast<long long>(be16(payload + 1)));
        }
        position = position + segment;
    }
}

} // namespace zimra_dataset_setup
