// Packing a folder into a ZIP archive beside it, and unpacking an archive
// strictly beneath its destination. Both pass the host's errors through.
//
// Unpacking never trusts a path string to say where an entry lands: links
// inside the destination (the archive's own or ones already there) can make a
// string that looks inside lead anywhere, and a chain of them long enough
// makes the host's path resolution give up and answer a plain name. Every
// entry is therefore created relative to an open descriptor of the
// destination, opened beneath it by the file layer without following any
// link.
#include "descriptors.hpp"
#include "operations.hpp"

#include <zimra_fs/confine.hpp>
#include <zimra_fs/names.hpp>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include <zimra_runtime/errors.hpp>
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/python.hpp>

namespace zimra_io_operations {
namespace {

using zfs::Parts;

bool starts_with(py::handle text, py::handle prefix) {
    return !prefix.is_none() && py::bool_(text.attr("startswith")(prefix));
}

// Absolute in any spelling the host understands: a leading separator, a root
// or a drive.
bool is_absolute_member(py::handle os, py::handle name) {
    py::object path = os.attr("path");
    return starts_with(name, py::str("/")) || starts_with(name, os.attr("sep")) ||
           starts_with(name, os.attr("altsep")) || py::bool_(path.attr("isabs")(name)) ||
           py::len(path.attr("splitdrive")(name)[py::int_(0)]) != 0;
}

std::string as_bytes(py::handle os, py::handle text) {
    return os.attr("fsencode")(text).cast<std::string>();
}

// The destination-relative spelling of `parts`, for error messages.
py::object shown(py::handle os, py::handle destination, const Parts &parts) {
    py::object path = os.attr("fsdecode")(destination);
    for (const std::string &part : parts) {
        path = os.attr("path").attr("join")(path, os.attr("fsdecode")(py::bytes(part)));
    }
    return path;
}

// The folder `parts` beneath the destination `root`, made as needed when
// `create` is set; an invalid descriptor when a link (or, without `create`,
// nothing) stands in the way.
Fd folder_beneath(py::handle os, py::handle destination, int root, const Parts &parts, bool create) {
    zfs::Beneath found = zfs::open_folder_beneath(root, parts, create);
    if (found.error != 0) {
        auto reached = parts.begin() + static_cast<std::ptrdiff_t>(found.reached);
        raise_os_error(found.error, shown(os, destination, Parts(parts.begin(), reached)));
    }
    return std::move(found.folder);
}

// Takes away what stands at `name` so that a new entry can be made there: a
// file, a link, never a folder. Replacing instead of writing into the old
// file means a name that is a hard link to a file elsewhere is never written
// through.
void clear_place(int folder, const std::string &name, py::handle shown_name) {
    struct stat status;
    if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return;
        }
        raise_os_error(errno, shown_name);
    }
    if (S_ISDIR(status.st_mode)) {
        raise_os_error(EISDIR, shown_name);
    }
    if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
        raise_os_error(errno, shown_name);
    }
}

// Copies everything `reader.read` gives into a new file `name` of `folder`.
Fd write_new_file(int folder, const std::string &name, py::handle reader, mode_t mode,
                  py::handle shown_name) {
    clear_place(folder, name, shown_name);
    Fd file(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     mode));
    if (!file.valid()) {
        raise_os_error(errno, shown_name);
    }
    py::object read = reader.attr("read");
    for (;;) {
        py::bytes chunk = read(1 << 20);
        char *data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(chunk.ptr(), &data, &size) != 0) {
            throw py::error_already_set();
        }
        if (size == 0) {
            return file;
        }
        if (int error = write_all(file.get(), data, static_cast<size_t>(size))) {
            raise_os_error(error, shown_name);
        }
    }
}

void set_times(int folder, const std::string &name, py::handle mtime) {
    double seconds = mtime.cast<double>();
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(seconds);
    times[0].tv_nsec = static_cast<long>((seconds - static_cast<double>(times[0].tv_sec)) * 1e9);
    if (times[0].tv_nsec < 0 || times[0].tv_nsec >= 1000000000L) {
        times[0].tv_nsec = 0;
    }
    times[1] = times[0];
    // Times are a courtesy: a file system that cannot keep them loses nothing.
    (void)::utimensat(folder, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// The unpacking of one archive beneath its destination, entry by entry.
class Unpacker {
public:
    Unpacker(py::object os, py::object destination)
        : os_(std::move(os)), destination_(std::move(destination)) {
        os_.attr("makedirs")(destination_, py::arg("exist_ok") = true);
        std::string path = as_bytes(os_, destination_);
        root_.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!root_.valid()) {
            raise_os_error(errno, destination_);
        }
    }

    // The entry's place: its folder (created as needed) and its own name.
    // Nothing when the name is absolute, climbs out, names the destination
    // itself, or a link stands on the way.
    std::optional<std::pair<Fd, std::string>> place(py::handle name) {
        if (is_absolute_member(os_, name)) {
            return std::nullopt;
        }
        std::optional<Parts> parts = zfs::parts_of(as_bytes(os_, name));
        if (!parts || parts->empty()) {
            return std::nullopt;
        }
        std::string last = parts->back();
        parts->pop_back();
        Fd folder = beneath(*parts, true);
        if (!folder.valid()) {
            return std::nullopt;
        }
        return std::make_pair(std::move(folder), last);
    }

    // A folder entry; the destination itself is left as it is.
    void folder(py::handle name, py::handle mtime) {
        if (is_absolute_member(os_, name)) {
            return;
        }
        std::optional<Parts> parts = zfs::parts_of(as_bytes(os_, name));
        if (!parts || parts->empty()) {
            return;
        }
        if (beneath(*parts, true).valid() && !mtime.is_none()) {
            folder_times_.emplace_back(*parts, py::reinterpret_borrow<py::object>(mtime));
        }
    }

    void file(py::handle name, py::handle reader, mode_t mode, bool exact_mode, py::handle mtime) {
        auto found = place(name);
        if (!found) {
            return;
        }
        auto &[folder, last] = *found;
        Fd file = write_new_file(folder.get(), last, reader, exact_mode ? 0600 : mode, name);
        // The archive's mode applies as given, not narrowed by the umask.
        if (exact_mode && ::fchmod(file.get(), mode) != 0) {
            raise_os_error(errno, name);
        }
        file.reset();
        if (!mtime.is_none()) {
            set_times(folder.get(), last, mtime);
        }
    }

    void symlink(py::handle name, py::handle target) {
        std::string link = as_bytes(os_, target);
        if (link.empty() || is_absolute_member(os_, target)) {
            return;
        }
        std::optional<Parts> parts = zfs::parts_of(as_bytes(os_, name));
        if (!parts || parts->empty()) {
            return;
        }
        Parts through = *parts;
        through.pop_back();
        if (!zfs::append_parts(through, link)) {
            return; // leaves the destination by its very spelling
        }
        auto found = place(name);
        if (!found) {
            return;
        }
        auto &[folder, last] = *found;
        clear_place(folder.get(), last, name);
        if (::symlinkat(link.c_str(), folder.get(), last.c_str()) != 0) {
            raise_os_error(errno, name);
        }
        links_.push_back(*parts);
    }

    // A hard link to a file already unpacked beneath the destination; one to
    // anything else (a link, a folder, a place outside) is skipped.
    void hard_link(py::handle name, py::handle target) {
        if (is_absolute_member(os_, target)) {
            return;
        }
        std::optional<Parts> target_parts = zfs::parts_of(as_bytes(os_, target));
        if (!target_parts || target_parts->empty()) {
            return;
        }
        std::string target_last = target_parts->back();
        target_parts->pop_back();
        Fd target_folder = beneath(*target_parts, false);
        struct stat status;
        if (!target_folder.valid() ||
            ::fstatat(target_folder.get(), target_last.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(status.st_mode)) {
            return;
        }
        auto found = place(name);
        if (!found) {
            return;
        }
        auto &[folder, last] = *found;
        clear_place(folder.get(), last, name);
        if (::linkat(target_folder.get(), target_last.c_str(), folder.get(), last.c_str(), 0) != 0) {
            raise_os_error(errno, name);
        }
    }

    // Links are judged once every entry is in place, since a later entry can
    // change where an earlier link leads. Taking one away can change others,
    // so the check runs until nothing more is taken.
    void finish() {
        for (bool removed = true; removed;) {
            removed = false;
            for (const Parts &parts : links_) {
                Parts folder_parts(parts.begin(), parts.end() - 1);
                Fd folder = beneath(folder_parts, false);
                if (!folder.valid() || !zfs::is_link_at(folder.get(), parts.back()) ||
                    zfs::resolves_beneath(root_.get(), parts)) {
                    continue;
                }
                ::unlinkat(folder.get(), parts.back().c_str(), 0);
                removed = true;
            }
        }
        // Folder times last: creating entries inside a folder changes them.
        for (const auto &[parts, mtime] : folder_times_) {
            Parts folder_parts(parts.begin(), parts.end() - 1);
            Fd folder = beneath(folder_parts, false);
            if (folder.valid() && !zfs::is_link_at(folder.get(), parts.back())) {
                set_times(folder.get(), parts.back(), mtime);
            }
        }
    }

private:
    Fd beneath(const Parts &parts, bool create) {
        return folder_beneath(os_, destination_, root_.get(), parts, create);
    }

    py::object os_;
    py::object destination_;
    Fd root_;
    std::vector<Parts> links_;
    std::vector<std::pair<Parts, py::object>> folder_times_;
};

// Tar archives get the host's rules for plain data: regular files, folders
// and links only (no devices, pipes or the like), no set-id, sticky or
// group/other write bits, owner read and write always, execute bits only
// where the owner has one; folders keep the host's default mode and the
// extracting user owns everything, whatever ids the archive holds.
mode_t data_file_mode(long mode) {
    mode_t kept = static_cast<mode_t>(mode) & 0755;
    if ((kept & 0100) == 0) {
        kept &= ~static_cast<mode_t>(0111);
    }
    return kept | 0600;
}

void unpack_tar_beneath(py::object os, py::object shutil, py::object source,
                        py::object destination) {
    py::object tarfile = zrt::import("tarfile");
    py::object filename = os.attr("fspath")(source);
    py::object archive;
    try {
        archive = tarfile.attr("open")(filename);
    } catch (py::error_already_set &err) {
        if (!zrt::error_is(err, tarfile.attr("TarError"))) {
            throw;
        }
        py::object message =
            py::str("{} is not a compressed or uncompressed tar file").attr("format")(filename);
        zrt::raise_with_context(shutil.attr("ReadError"), py::handle(), message);
    }
    zrt::closing(archive, [&](py::object) {
        Unpacker unpacker(os, os.attr("fspath")(destination));
        for (py::handle member : archive) {
            py::object name = member.attr("name");
            py::object mtime = member.attr("mtime");
            if (zrt::truthy(member.attr("isdir")())) {
                unpacker.folder(name, mtime);
            } else if (zrt::truthy(member.attr("isreg")())) {
                py::object reader = archive.attr("extractfile")(member);
                zrt::closing(reader, [&](py::object) {
                    mode_t mode = data_file_mode(member.attr("mode").cast<long>());
                    unpacker.file(name, reader, mode, true, mtime);
                });
            } else if (zrt::truthy(member.attr("issym")())) {
                unpacker.symlink(name, member.attr("linkname"));
            } else if (zrt::truthy(member.attr("islnk")())) {
                unpacker.hard_link(name, member.attr("linkname"));
            }
        }
        unpacker.finish();
    });
}

// ZIP entries are folders (a name ending in "/") and files, written the way
// the host's own unpacker writes them (the default mode, no times), judged by
// where they land rather than by their spelling (a file called "v1..2.txt"
// is kept).
void unpack_zip_beneath(py::object os, py::object shutil, py::object source,
                        py::object destination) {
    py::object zipfile = zrt::import("zipfile");
    py::object filename = os.attr("fspath")(source);
    if (!py::bool_(zipfile.attr("is_zipfile")(filename))) {
        py::object message = py::str("{} is not a zip file").attr("format")(filename);
        zrt::raise_with_context(shutil.attr("ReadError"), py::handle(), message);
    }
    py::object archive = zipfile.attr("ZipFile")(filename);
    zrt::closing(archive, [&](py::object) {
        Unpacker unpacker(os, os.attr("fspath")(destination));
        for (py::handle info : archive.attr("infolist")()) {
            py::object name = info.attr("filename");
            if (py::bool_(name.attr("endswith")("/"))) {
                unpacker.folder(name, py::none());
                continue;
            }
            py::object reader = archive.attr("open")(info, "r");
            zrt::closing(reader, [&](py::object) {
                unpacker.file(name, reader, 0666, false, py::none());
            });
        }
        unpacker.finish();
    });
}

// The archive lands where the host puts base name + ".zip" once the base is
// made absolute: beside the folder. The caller gets that place in its own
// spelling; a trailing separator would otherwise name a file inside the folder.
py::object archive_path_as_given(py::handle os, py::object text, py::object absolute_base) {
    py::object separators = os.attr("sep");
    if (!os.attr("altsep").is_none()) {
        separators = join_text({separators, os.attr("altsep")});
    }
    py::object trimmed = text.attr("rstrip")(separators);
    py::object last = os.attr("path").attr("basename")(trimmed);
    if (py::len(trimmed) == 0 || last.equal(py::str(".")) || last.equal(py::str(".."))) {
        return join_text({absolute_base, py::str(".zip")});
    }
    return join_text({trimmed, py::str(".zip")});
}

py::object zip_folder(py::object source) {
    py::object os = zrt::global("os");
    py::object text = os.attr("fsdecode")(os.attr("fspath")(source));
    // A missing folder or a file must fail here: the archiver would otherwise
    // write an empty archive for it.
    require_folder(os, text);
    py::object base = os.attr("path").attr("abspath")(text);
    zrt::global("shutil").attr("make_archive")(base, "zip", py::arg("root_dir") = text);
    return archive_path_as_given(os, text, base);
}

void unzip_file(py::object source, py::object destination) {
    py::object os = zrt::global("os");
    py::object shutil = zrt::global("shutil");
    // The host picks the format from the file-name ending; the same choice is
    // made here so that each family gets its confinement to the destination.
    py::object filename = os.attr("fspath")(source);
    std::string format;
    for (py::handle entry : shutil.attr("get_unpack_formats")()) {
        for (py::handle extension : entry[py::int_(1)]) {
            if (format.empty() && py::bool_(filename.attr("endswith")(extension))) {
                format = entry[py::int_(0)].cast<std::string>();
            }
        }
    }
    if (format == "zip") {
        unpack_zip_beneath(os, shutil, source, destination);
    } else if (format == "tar" || format == "gztar" || format == "bztar" || format == "xztar") {
        unpack_tar_beneath(os, shutil, source, destination);
    } else {
        shutil.attr("unpack_archive")(source, destination);
    }
}

} // namespace

void register_archives(py::module_ &m) {
    m.def("zip_folder", &zip_folder, py::arg("source"));
    m.def("unzip_file", &unzip_file, py::arg("source"), py::arg("destination"));
}

} // namespace zimra_io_operations
