/*
 * Reads a file by growing a buffer until a read leaves part of it unfilled, and writes one in
 * place, so a failed write can leave only part of the content behind.
 */
#include "whole.hpp"

#include "descriptors.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace zfs {

int read_open_file(int fd, std::string &content) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return errno;
    }
    return read_open_file(fd, status, content);
}

int read_open_file(int fd, const struct stat &status, std::string &content) {
    content.clear();
    // The spare byte lets one pass prove the end: 10 bytes read into 11 leave the buffer short. A
    // size of 0 still gets a byte to read into.
    content.resize(static_cast<std::size_t>(status.st_size > 0 ? status.st_size : 0) + 1);
    std::size_t filled = 0;
    for (;;) {
        std::size_t got = 0;
        if (int error = read_up_to(fd, content.data() + filled, content.size() - filled, got)) {
            return error;
        }
        filled += got;
        if (filled < content.size()) {
            content.resize(filled);
            return 0;
        }
        // A file grown from 10 to 30 bytes takes buffers of 11, 22 and 44, keeping what was
        // already read.
        content.resize(content.size() * 2); // it grew since fstat
    }
}

int open_error(const std::string &path) {
    Fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    return file.valid() ? 0 : errno;
}

int read_whole_file(const std::string &path, std::string &content) {
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        return errno;
    }
    return read_open_file(file.get(), content);
}

int write_whole_file(const std::string &path, const std::string &content) {
    return write_file_at(AT_FDCWD, path.c_str(), content);
}

int write_file_at(int folder, const char *name, const std::string &content) {
    Fd file(::openat(folder, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file.valid()) {
        return errno;
    }
    if (int error = write_all(file.get(), content.data(), content.size())) {
        return error;
    }
    // The result of closing counts too, as some file systems report a failed write only then.
    return file.close();
}

} // namespace zfs
