// Packing a folder into a ZIP archive beside it, and unpacking an archive
// strictly beneath its destination. Both pass the host's errors through.
#include "operations.hpp"

#include <string>

namespace zimra_io_operations {
namespace {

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

// Whether `path`, with every link on it resolved, lies inside the folder
// `root` (itself already resolved).
bool lies_beneath(py::handle os, py::handle root, py::handle path) {
    py::object os_path = os.attr("path");
    py::object real = os_path.attr("realpath")(path);
    py::list both;
    both.append(root);
    both.append(real);
    try {
        return os_path.attr("commonpath")(both).equal(root);
    } catch (py::error_already_set &err) {
        if (zrt::error_is(err, PyExc_ValueError)) {
            return false; // another drive
        }
        throw;
    }
}

// Tar members are written only where they stay inside the destination: names
// that are absolute or climb out are skipped, and so are links whose target
// would leave it. Everything else is extracted as the archive holds it.
py::object keep_member_beneath(py::object member, py::object destination) {
    py::object os = zrt::global("os");
    py::object os_path = os.attr("path");
    py::object name = member.attr("name");
    if (is_absolute_member(os, name)) {
        return py::none();
    }
    py::object root = os_path.attr("realpath")(destination);
    py::object target = os_path.attr("join")(root, name);
    if (!lies_beneath(os, root, target)) {
        return py::none();
    }
    bool symbolic = py::bool_(member.attr("issym")());
    bool hard = py::bool_(member.attr("islnk")());
    if (symbolic || hard) {
        py::object link = member.attr("linkname");
        py::object resolved;
        if (is_absolute_member(os, link)) {
            if (hard) {
                return py::none();
            }
            resolved = link;
        } else if (symbolic) {
            resolved = os_path.attr("join")(os_path.attr("dirname")(target), link);
        } else {
            resolved = os_path.attr("join")(root, link);
        }
        if (!lies_beneath(os, root, resolved)) {
            return py::none();
        }
    }
    return member;
}

// The ZIP counterpart of the tar rule above, written the way the host's own
// unpacker writes entries, but judging names by where they land rather than by
// their spelling (a file called "v1..2.txt" is kept).
void unpack_zip_beneath(py::object os, py::object shutil, py::object source,
                        py::object destination) {
    py::object zipfile = zrt::import("zipfile");
    py::object filename = os.attr("fspath")(source);
    if (!py::bool_(zipfile.attr("is_zipfile")(filename))) {
        py::object message = py::str("{} is not a zip file").attr("format")(filename);
        zrt::raise_with_context(shutil.attr("ReadError"), py::handle(), message);
    }
    py::object os_path = os.attr("path");
    py::object extract_dir = os.attr("fspath")(destination);
    py::object root = os_path.attr("realpath")(extract_dir);
    py::object open = builtin("open");
    py::object archive = zipfile.attr("ZipFile")(filename);
    try {
        for (py::handle info : archive.attr("infolist")()) {
            py::object name = info.attr("filename");
            if (is_absolute_member(os, name)) {
                continue;
            }
            py::list parts = name.attr("split")("/");
            parts.insert(0, extract_dir);
            py::object target = os_path.attr("join")(*parts);
            if (!lies_beneath(os, root, target) ||
                os_path.attr("realpath")(target).equal(root)) {
                continue;
            }
            py::object folder = os_path.attr("dirname")(target);
            if (!py::bool_(os_path.attr("isdir")(folder))) {
                os.attr("makedirs")(folder);
            }
            if (py::bool_(name.attr("endswith")("/"))) {
                continue;
            }
            py::object reader = archive.attr("open")(info, "r");
            try {
                py::object writer = open(target, "wb");
                try {
                    shutil.attr("copyfileobj")(reader, writer);
                } catch (...) {
                    writer.attr("close")();
                    throw;
                }
                writer.attr("close")();
            } catch (...) {
                reader.attr("close")();
                throw;
            }
            reader.attr("close")();
        }
    } catch (...) {
        archive.attr("close")();
        throw;
    }
    archive.attr("close")();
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
        shutil.attr("unpack_archive")(source, destination,
                                      py::arg("filter") = py::cpp_function(&keep_member_beneath));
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
