// Open file descriptors and the host's errors for failed system calls, shared
// by the archive unpacker and the data-file writers, which both work relative
// to an open folder instead of by path strings.
#pragma once

#include <pybind11/pybind11.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <zimra_runtime/posix.hpp>
#include <zimra_runtime/wait.hpp>

namespace zimra_io_operations {
namespace py = pybind11;

// Owns one descriptor; closes it when it goes.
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

private:
    int fd_ = -1;
};

// The host's OSError subclass for `error` (FileNotFoundError for ENOENT and so
// on), naming `filename` as the host's own file functions do.
[[noreturn]] inline void raise_os_error(int error, py::handle filename) {
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
    throw py::error_already_set();
}

// Writes all of `size` bytes, without the GIL; returns 0 or the errno.
inline int write_all(int fd, const char *data, size_t size) {
    return zrt::without_gil([&] { return zrt::write_all(fd, data, size); });
}

} // namespace zimra_io_operations
