// The image header reader: the sizes the YOLO layouts divide by. The input
// is the file's content, read through a memory file as the reader reads a
// real one, once from the descriptor alone and once with its first bytes
// given: both must agree.
#include "describe.hpp"

#include <zimra/__internal/controllers/dataset/setup/translation/image_headers.hpp>

#include <cstdlib>
#include <string_view>

#include <sys/mman.h>
#include <unistd.h>

using zimra_dataset_setup::ImageSize;

std::string zimra_fuzz_describe(const std::uint8_t *data, std::size_t size) {
    int fd = ::memfd_create("image", MFD_CLOEXEC);
    if (fd < 0) {
        std::abort();
    }
    for (std::size_t done = 0; done < size;) {
        ssize_t written = ::write(fd, data + done, size - done);
        if (written <= 0) {
            std::abort();
        }
        done += static_cast<std::size_t>(written);
    }
    ImageSize read = zimra_dataset_setup::image_size_of(fd);
    // The caller gives the whole file, or at least its first 4 KiB.
    std::string_view start(reinterpret_cast<const char *>(data), size < 4096 ? size : 4096);
    ImageSize given = zimra_dataset_setup::image_size_of(fd, start.empty() ? std::string_view() : start);
    ::close(fd);
    if (read.kind != given.kind || read.width != given.width || read.height != given.height) {
        std::abort();
    }
    switch (read.kind) {
    case ImageSize::known:
        return std::to_string(read.width) + " " + std::to_string(read.height);
    case ImageSize::unknown:
        return "unknown";
    default:
        return "other";
    }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    zimra_fuzz_describe(data, size);
    return 0;
}
