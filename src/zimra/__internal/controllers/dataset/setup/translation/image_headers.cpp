// A port of imagesize.get() for the kinds of image datasets hold, step by
// step, so that the size read here is the size the package reads, quirks
// included (a GIF's sides are signed, a JPEG's last frame header before its
// EXIF orientation wins, a header cut short is no image).
#include "image_headers.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include <unistd.h>

namespace zimra_dataset_setup {

namespace {

// Reads of the file at any offset, the first bytes kept.
class Header {
public:
    // A non-empty `start` becomes the head with no read at all, so later reads take its bytes for
    // the file's own at offset 0. The descriptor is only borrowed: nothing here closes it.
    Header(int fd, std::string_view start) : fd_(fd) {
        if (!start.empty()) {
            head_.assign(start);
            return;
        }
        head_.resize(4096);
        std::size_t got = read_at(0, head_.data(), head_.size());
        head_.resize(got);
    }
    const std::string &head() const { return head_; }

    // Up to `size` bytes from `offset`; fewer at the end of the file. Reads
    // past the first bytes go through a window, so that scanning a JPEG
    // byte by byte costs one call per window rather than one per byte.
    std::string read(std::uint64_t offset, std::size_t size) const {
        // Only a range wholly inside the head is served from it. One that crosses its end is read
        // from the file in full: with a 4096-byte head, two bytes at 4095 go to the window.
        if (offset + size <= head_.size()) {
            return head_.substr(static_cast<std::size_t>(offset), size);
        }
        if (size > window_bytes) {
            std::string data(size, '\0');
            data.resize(read_at(offset, data.data(), size));
            return data;
        }
        // The new window begins at the offset asked for, which suits a scan that moves forward.
        // Near the end of the file it holds fewer bytes than its full size, and a range reaching
        // past them is read again and comes back short.
        if (offset < window_start_ || offset + size > window_start_ + window_.size()) {
            window_.resize(window_bytes);
            window_start_ = offset;
            window_.resize(read_at(offset, window_.data(), window_bytes));
        }
        auto at = static_cast<std::size_t>(offset - window_start_);
        return window_.substr(std::min(at, window_.size()), size);
    }

private:
    // One pread() may return less than asked, so this loops until the buffer is full, the file
    // ends or an error stops it. The count returned is what callers must trim their buffer to.
    std::size_t read_at(std::uint64_t offset, char *data, std::size_t size) const {
        std::size_t got = 0;
        while (got < size) {
            ssize_t count = ::pread(fd_, data + got, size - got, static_cast<off_t>(offset + got));
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                break; // an error reads as the end of the file, as a short read does in Python
            }
            got += static_cast<std::size_t>(count);
        }
        return got;
    }

    static constexpr std::size_t window_bytes = 1 << 16;
    int fd_;
    std::string head_;
    // read() is const yet moves the window, so two threads must not share one Header.
    mutable std::string window_;
    mutable std::uint64_t window_start_ = 0;
};

// None of these four readers checks bounds: the caller must have made sure that the last byte read
// exists. The cast through uint8_t keeps a byte such as 0x80 from turning negative where char is
// signed.
std::uint32_t be16(const std::string &s, std::size_t at) {
    return (std::uint32_t(std::uint8_t(s[at])) << 8) | std::uint8_t(s[at + 1]);
}
std::uint32_t be32(const std::string &s, std::size_t at) {
    return (be16(s, at) << 16) | be16(s, at + 2);
}
std::uint32_t le16(const std::string &s, std::size_t at) {
    return (std::uint32_t(std::uint8_t(s[at + 1])) << 8) | std::uint8_t(s[at]);
}
std::uint32_t le32(const std::string &s, std::size_t at) {
    return (le16(s, at + 2) << 16) | le16(s, at);
}
// The length is passed in because some signatures hold zero bytes, where strlen() would stop
// early.
bool starts(const std::string &s, const char *prefix, std::size_t size) {
    return s.size() >= size && std::memcmp(s.data(), prefix, size) == 0;
}

ImageSize size(long long width, long long height) { return {ImageSize::known, width, height}; }
const ImageSize no_image{};
const ImageSize other_kind{ImageSize::other, -1, -1};

// _read_orientation_from_exif_payload: -1 when there is none.
long long exif_orientation(const std::string &exif) {
    // `exif` begins at the byte order mark, the "Exif" prefix already cut off, and the offsets
    // inside it count from there. Eight bytes hold the mark and the offset of the first directory.
    if (exif.size() < 8) {
        return -1;
    }
    bool big = false;
    if (exif.compare(0, 2, "MM") == 0) {
        big = true;
    } else if (exif.compare(0, 2, "II") != 0) {
        return -1;
    }
    auto u16 = [&](std::size_t at) { return big ? be16(exif, at) : le16(exif, at); };
    auto u32 = [&](std::size_t at) { return big ? be32(exif, at) : le32(exif, at); };
    // Kept in 64 bits so that the bounds checks can't wrap: an offset of 0xffffffff plus 2 would
    // be 1 in 32 bits and pass.
    std::uint64_t first = u32(4);
    if (first + 2 > exif.size()) {
        return -1;
    }
    std::uint32_t entries = u16(static_cast<std::size_t>(first));
    std::uint64_t cursor = first + 2;
    for (std::uint32_t i = 0; i < entries; ++i) {
        if (cursor + 12 > exif.size()) {
            return -1;
        }
        auto at = static_cast<std::size_t>(cursor);
        // An entry is 12 bytes: tag, type, count, then four bytes of value. The orientation counts
        // only as a single 16-bit number; in another form it is passed over and the search goes
        // on.
        if (u16(at) == 0x0112 && u16(at + 2) == 3 && u32(at + 4) == 1) {
            std::uint32_t value = u32(at + 8);
            // A 16-bit value fills the first two bytes of its four-byte field. Big-endian 00 06 00
            // 00 reads as 0x00060000, so the shift gives 6; little-endian 06 00 00 00 reads as 6
            // and the mask drops the rest.
            return big ? value >> 16 : value & 0xffff;
        }
        cursor += 12;
    }
    return -1;
}

bool is_start_of_frame(unsigned marker) {
    // The three codes left out lie in the same range but don't start a frame: c4 holds Huffman
    // tables, c8 is reserved and cc sets arithmetic coding.
    return marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
}

// _read_jpeg_metadata(size=True, rotation=True): frame headers and EXIF
// blocks until both are found, or the scan starts.
ImageSize jpeg_size(const Header &file) {
    long long width = -1, height = -1, orientation = -1;
    bool found_frame = false, found_rotation = false;
    std::uint64_t position = 2;
    auto byte_at = [&](std::uint64_t at) -> int {
        std::string one = file.read(at, 1);
        return one.empty() ? -1 : std::uint8_t(one[0]);
    };
    for (;;) {
        int found = byte_at(position++);
        // Stray bytes before a marker are skipped, and the loop below does the same for repeated
        // 0xff fill bytes.
        while (found >= 0 && found != 0xff) {
            found = byte_at(position++);
        }
        if (found < 0) {
            break;
        }
        int marker = byte_at(position++);
        while (marker == 0xff) {
            marker = byte_at(position++);
        }
        // This leaves the loop rather than failing, so a frame header met earlier still gives the
        // size.
        if (marker < 0 || marker == 0xd9 || marker == 0xda) {
            break;
        }
        // These markers stand alone, with no length after them; reading one would take the next
        // marker's bytes for a length.
        if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
            continue;
        }
        std::string length = file.read(position, 2);
        if (length.size() != 2) {
            return no_image;
        }
        std::uint32_t segment = be16(length, 0);
        // The length counts its own two bytes, so a smaller one would wrap the unsigned
        // subtraction below.
        if (segment < 2) {
            return no_image;
        }
        std::uint64_t payload_start = position + 2;
        std::uint32_t payload_size = segment - 2;
        if (marker == 0xe1) {
            std::string payload = file.read(payload_start, payload_size);
            if (starts(payload, "Exif\0\0", 6)) {
                orientation = exif_orientation(payload.substr(6));
                // A later Exif block replaces an earlier one that had no orientation. Any value
                // but -1 ends the search, even one outside 1 to 8.
                found_rotation = orientation != -1;
            }
        } else if (is_start_of_frame(static_cast<unsigned>(marker))) {
            std::string payload = file.read(payload_start, std::min<std::uint32_t>(payload_size, 6));
            if (payload.size() < 6) {
                return no_image;
            }
            // Byte 0 is the sample precision. A payload of 08 04 38 07 80 03 gives height 0x0438 =
            // 1080 and width 0x0780 = 1920.
            height = be16(payload, 1);
            width = be16(payload, 3);
            found_frame = true;
        }
        position = payload_start + payload_size;
        if (found_frame && found_rotation) {
            break;
        }
    }
    if (!found_frame) {
        return no_image;
    }
    // Orientations 5 to 8 turn the picture by a quarter, so a stored 1920x1080 with orientation 6
    // is given as 1080x1920.
    if (orientation >= 5 && orientation <= 8) {
        return size(height, width);
    }
    return size(width, height);
}

} // namespace

ImageSize image_size_of(int fd, std::string_view start) {
    Header file(fd, start);
    // The fixed-place formats read no byte past 29, so 64 are plenty. A shorter file gives a
    // shorter head, hence the size check before each read.
    const std::string head = file.head().substr(0, 64);
    if (head.size() >= 10 && (starts(head, "GIF87a", 6) || starts(head, "GIF89a", 6))) {
        return size(static_cast<std::int16_t>(le16(head, 6)), static_cast<std::int16_t>(le16(head, 8)));
    }
    if (starts(head, "\x89PNG\r\n\x1a\n", 8)) {
        if (head.size() < 26 || head.compare(12, 4, "IHDR") != 0) {
            return no_image;
        }
        return size(be32(head, 16), be32(head, 20));
    }
    if (starts(head, "\xff\xd8", 2)) {
        return jpeg_size(file);
    }
    if ((head.size() >= 12 && starts(head, "\x00\x00\x00\x0cjP  \r\n\x87\n", 12)) ||
        (head.size() >= 8 && head.compare(4, 4, "ftyp") == 0) ||
        (head.size() >= 8 && (starts(head, "MM\x00*", 4) || starts(head, "II*\x00", 4) || starts(head, "II+\x00", 4))) ||
        (head.size() >= 5 && (starts(head, "<?xml", 5) || starts(head, "<svg", 4))) ||
        // As the package tests it: a lone "P" counts too.
        (starts(head, "P", 1) && (head.size() == 1 || (head[1] >= '1' && head[1] <= '6')))) {
        return other_kind;
    }
    if (head.size() >= 16 && starts(head, "RIFF", 4) && head.compare(8, 4, "WEBP") == 0) {
        std::string kind = head.substr(12, 4);
        if (kind == "VP8 ") {
            if (head.size() < 30) {
                return no_image;
            }
            return size(le16(head, 26), le16(head, 28));
        }
        if (kind == "VP8X") {
            if (head.size() < 30) {
                return no_image;
            }
            auto le24 = [&](std::size_t at) {
                // Each side is stored less one in 24 bits, low byte first: 7f 07 00 is 1919, a
                // side of 1920.
                return static_cast<long long>(le16(head, at) | (std::uint32_t(std::uint8_t(head[at + 2])) << 16));
            };
            return size(le24(24) + 1, le24(27) + 1);
        }
        if (kind == "VP8L") {
            if (head.size() < 25) {
                return no_image;
            }
            auto b = [&](std::size_t at) { return static_cast<long long>(std::uint8_t(head[at])); };
            // Two 14-bit sides, each less one, are packed low bits first across bytes 21 to 24.
            // For 7f c2 77 00 the width is (2 << 8 | 0x7f) + 1 = 640 and the height (0x77 << 2 |
            // 3) + 1 = 480.
            return size((((b(22) & 63) << 8) | b(21)) + 1,
                        (((b(24) & 15) << 10) | (b(23) << 2) | ((b(22) & 192) >> 6)) + 1);
        }
        return no_image;
    }
    if (starts(head, "BM", 2)) {
        if (head.size() < 26) {
            return no_image;
        }
        // A negative height marks rows stored from the top down. It is widened to long long first,
        // so that even the lowest 32-bit value can be negated.
        long long height = static_cast<std::int32_t>(le32(head, 22));
        return size(static_cast<std::int32_t>(le32(head, 18)), height < 0 ? -height : height);
    }
    return no_image;
}

} // namespace zimra_dataset_setup
