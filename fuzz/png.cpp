// The PaddleOCR layout's own PNG decoder for the common kind of file: what
// it decodes is cut whole into BGR, the way a crop of the full image is.
#include <zimra/__internal/controllers/dataset/setup/paddle_images/png.hpp>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

std::uint32_t crc32(const std::uint8_t *data, std::size_t size) {
    std::uint32_t crc = 0xffffffffu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

// The input with every whole chunk's checksum made right, so that mutations
// reach past the checksum test into the chunks themselves.
std::vector<std::uint8_t> with_checksums(const std::uint8_t *data, std::size_t size) {
    std::vector<std::uint8_t> fixed(data, data + size);
    std::size_t at = 8;
    while (at + 12 <= size) {
        std::size_t length = std::size_t{fixed[at]} << 24 | std::size_t{fixed[at + 1]} << 16 |
                             std::size_t{fixed[at + 2]} << 8 | fixed[at + 3];
        if (length > size - at - 12) {
            break;
        }
        std::uint32_t crc = crc32(fixed.data() + at + 4, length + 4);
        for (int i = 0; i < 4; ++i) {
            fixed[at + 8 + length + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
        }
        at += length + 12;
    }
    return fixed;
}

void decode(const std::uint8_t *data, std::size_t size) {
    zimra_paddle_images::DecodedPng image;
    if (!zimra_paddle_images::decode_common_png(data, size, image)) {
        return;
    }
    if (image.width == 0 || image.height == 0 || image.channels == 0 || image.channels > 4) {
        std::abort();
    }
    // A corner crop and the whole image, both within what a fuzzer's memory allows.
    std::size_t right = image.width < 64 ? image.width : 64;
    std::size_t bottom = image.height < 64 ? image.height : 64;
    std::vector<unsigned char> out(right * bottom * 3);
    zimra_paddle_images::copy_bgr(image, 0, 0, right, bottom, out.data(), right * 3);
    if (std::size_t{image.width} * image.height <= (1u << 22)) {
        std::vector<unsigned char> whole(std::size_t{image.width} * image.height * 3);
        zimra_paddle_images::copy_bgr(image, 0, 0, image.width, image.height, whole.data(),
                                      std::size_t{image.width} * 3);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    decode(data, size);
    std::vector<std::uint8_t> fixed = with_checksums(data, size);
    decode(fixed.data(), fixed.size());
    return 0;
}
