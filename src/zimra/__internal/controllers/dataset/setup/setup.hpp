// Shared by the concerns of zimra.__internal.controllers.dataset.setup.
#pragma once

#include <pybind11/pybind11.h>

#include <zimra_runtime/runtime.hpp>

#include <initializer_list>
#include <string>

namespace zimra_dataset_setup {
namespace py = pybind11;

void register_state(py::module_ &m);
void register_configuration(py::module_ &m);
void register_translator(py::module_ &m);
void register_folders(py::module_ &m);
void register_installer(py::module_ &m);

// The installer and its pull (installer.cpp, pull.cpp).
inline constexpr const char *installer_class = "DatasetInstaller";
inline constexpr zrt::JobKind pull_job{"installing", "a pull is already running on this installer"};
// The pull itself, DatasetInstaller.__install.
zrt::Coro pull(py::object installer);
// Schedules the download of one file as a task of the installer's loop,
// holding one slot until it ends; cancel() ends it with the pull. An etag
// that is an MD5 digest is checked once the file is in.
void start_download(py::object installer, py::object file_url, py::object file_path,
                    py::object pbar, py::object etag);
// The two waits of the bounded-download hand-shake: for a free slot under
// `limit`, and for every scheduled download to end.
zrt::Coro take_download_slot(py::object installer, long long limit);
zrt::Coro wait_for_downloads(py::object installer);
// (path, exception) of every download of this pull that failed, emptied.
py::list take_failed_downloads(py::handle installer);

// Imports those of `modules` that nobody has imported yet on a worker thread
// (libraries.cpp). Returns the future to await before their first use, or
// None when they are all there. Called on the loop's thread.
py::object import_off_loop(std::initializer_list<const char *> modules);

// A Python text as UTF-8 bytes (surrogate escapes kept as the file system's
// own bytes, as os.fsencode does).
std::string to_native_path(py::handle text);

// Raises the OSError that `error` makes (PermissionError for EACCES...) with
// `message` for its text, worded as the other lines are: what could not be
// done, the path, the system's words for the cause. The errno stays on it
// for callers that look at it.
[[noreturn]] void raise_worded_os_error(int error, py::handle message);

// repr(value) for a message that quotes a value of the input: a line's worth
// at most, its middle left out the way a path too long to show is.
py::str quoted(py::handle value);

} // namespace zimra_dataset_setup
