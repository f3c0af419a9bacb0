// The owner of an open file descriptor, the loops around short reads and
// writes, and what a failed step reports: what every file job starts from.
#pragma once

#include <cerrno>
#include <cstddef>
#include <functional>
#include <string>

#include <sys/types.h>
#include <unistd.h>

namespace zfs {

// Owns one open descriptor and closes it when it goes. close() is there for
// writers: the error of closing may be the first report of a full disk.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }
    // Closes now: 0, or the errno of close().
    int close() {
        if (fd_ < 0) {
            return 0;
        }
        int result = ::close(release());
        return result == 0 ? 0 : errno;
    }

private:
    int fd_ = -1;
};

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

// Reads until `size` bytes or the end of the file, going on after short reads
// and interrupted calls; sets `got` to the bytes read and returns 0 or the
// errno of the failing read.
inline int read_up_to(int fd, char *data, std::size_t size, std::size_t &got) {
    got = 0;
    while (got < size) {
        ssize_t count = ::read(fd, data + got, size - got);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (count == 0) {
            break;
        }
        got += static_cast<std::size_t>(count);
    }
    return 0;
}

// One failed step of a file job: the errno and the path it concerns.
struct Failure {
    int error = 0;
    std::string path;
};

// Whether a long job should end early (a cancelled translation, a Ctrl-C):
// asked between its steps, never while one waits.
using Stopped = std::function<bool()>;

} // namespace zfs
