// Plain POSIX I/O loops that every caller would otherwise write again. They
// touch no Python object, so they run with or without the GIL.
#pragma once

#include <cerrno>
#include <cstddef>

#include <sys/types.h>
#include <unistd.h>

namespace zrt {

// Writes all of `size` bytes, going on after short writes and interrupted
// calls; returns 0 or the errno of the failing write.
inline int write_all(int fd, const char *data, std::size_t size) {
    while (size > 0) {
        ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return 0;
}

} // namespace zrt
