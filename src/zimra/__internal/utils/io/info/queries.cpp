// Each query hands the host's own answer, or its own failure, straight back:
// callers (downloads, dataset translation, ownership changes) rely on the
// host's semantics, links followed and errors unchanged.
#include "queries.hpp"

#include <zimra_runtime/lookup.hpp>

namespace zimra_io_info {
namespace py = pybind11;

namespace {

py::object os_path() { return zrt::global("os").attr("path"); }

bool file_exists(py::object path) { return py::bool_(os_path().attr("isfile")(path)); }

bool folder_exists(py::object path) { return py::bool_(os_path().attr("isdir")(path)); }

// A dangling link is not a live link, so existence (which follows links) is
// asked first.
bool symlink_exists(py::object path) {
    py::object path_module = os_path();
    if (!py::bool_(path_module.attr("exists")(path))) {
        return false;
    }
    return py::bool_(path_module.attr("islink")(path));
}

py::object get_file_size(py::object path) { return os_path().attr("getsize")(path); }

// Listing through the byte form of the path keeps names exactly as stored; a
// name that is not UTF-8 then fails loudly instead of arriving mangled.
py::list list_folder(py::object path) {
    py::object os = zrt::global("os");
    py::object names = os.attr("listdir")(os.attr("fsencode")(path));
    py::list result;
    for (py::handle name : names) {
        result.append(name.attr("decode")("utf-8", "strict"));
    }
    return result;
}

py::object decode_file_name(py::object path) { return zrt::global("os").attr("fsdecode")(path); }

// Downloads are resumed until the file reaches its announced size; a larger
// file counts as done.
bool file_download_completed(py::object file_path, py::object file_size) {
    if (!py::bool_(zrt::global("file_exists")(file_path))) {
        return false;
    }
    py::object size = zrt::global("get_file_size")(file_path);
    int less = PyObject_RichCompareBool(size.ptr(), file_size.ptr(), Py_LT);
    if (less < 0) {
        throw py::error_already_set();
    }
    return less == 0;
}

py::object get_image_size(py::object path) { return zrt::global("imagesize").attr("get")(path); }

py::object get_file_name(py::object path) {
    return os_path().attr("splitext")(path)[py::int_(0)];
}

py::object get_file_extension(py::object path) {
    return os_path().attr("splitext")(path)[py::int_(1)];
}

py::object get_path_folder(py::object path) { return os_path().attr("dirname")(path); }

} // namespace

void register_queries(py::module_ &m) {
    m.def("file_exists", &file_exists, py::arg("path"));
    m.def("folder_exists", &folder_exists, py::arg("path"));
    m.def("symlink_exists", &symlink_exists, py::arg("path"));
    m.def("get_file_size", &get_file_size, py::arg("path"));
    m.def("list_folder", &list_folder, py::arg("path"));
    m.def("decode_file_name", &decode_file_name, py::arg("path"));
    m.def("file_download_completed", &file_download_completed, py::arg("file_path"),
          py::arg("file_size"));
    m.def("get_image_size", &get_image_size, py::arg("path"));
    m.def("get_file_name", &get_file_name, py::arg("path"));
    m.def("get_file_extension", &get_file_extension, py::arg("path"));
    m.def("get_path_folder", &get_path_folder, py::arg("path"));
}

} // namespace zimra_io_info
