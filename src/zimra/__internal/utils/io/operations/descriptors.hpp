// Open file descriptors (the file layer's zfs::Fd) and the host's errors for
// failed system calls, shared by the archive unpacker, the data-file writers
// and the file operations, which hand their file work to the file layer.
#pragma once

#include <pybind11/pybind11.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <zimra_fs/descriptors.hpp>
#include <zimra_runtime/wait.hpp>

namespace zimra_io_operations {
namespace py = pybind11;

// The file layer's descriptor owner.
using Fd = zfs::Fd;

// The host's OSError subclass for `error` (FileNotFoundError for ENOENT and so
// on), naming `filename` as the host's own file functions do.
[[noreturn]] inline void raise_os_error(int error, py::handle filename) {
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
    throw py::error_already_set();
}

// Writes all of `size` bytes, without the GIL; returns 0 or the errno.
inline int write_all(int fd, const char *data, size_t size) {
    return zrt::without_gil([&] { return zfs::write_all(fd, data, size); });
}

} // namespace zimra_io_operations
