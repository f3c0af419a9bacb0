// Operating-system identity and path building. Every call asks the host
// again; nothing is cached.
#include <zimra_runtime/lookup.hpp>

#include "system.hpp"

namespace zimra_system {
namespace {

py::object get_os_name() { return zrt::global("platform").attr("system")(); }

py::object get_os_user_name() { return zrt::global("getpass").attr("getuser")(); }

// Comes back as "~" unchanged when no home directory can be determined.
py::object get_home_path() {
    return zrt::global("os").attr("path").attr("expanduser")("~");
}

// Tells the width of the running interpreter, not of the machine: sys.maxsize is 2^63-1 in a
// 64-bit Python, but 2^31-1, below the 2^32 bound, in a 32-bit one.
bool is_64bits() {
    py::object maxsize = zrt::global("sys").attr("maxsize");
    return maxsize > py::int_(4294967296LL);
}

// An absolute part discards those before it: on POSIX "a", "/b", "c" gives "/b/c".
py::object join_paths(py::args paths) {
    return zrt::global("os").attr("path").attr("join")(*paths);
}

py::object get_absolute_path(py::object relative_path) {
    return zrt::global("os").attr("path").attr("abspath")(relative_path);
}

// Parsing drops the query and fragment first, so "/a/b.zip?x=1" gives "b.zip"; a path ending in
// "/" gives an empty name.
py::object get_filename_from_url(py::object url) {
    py::object path = zrt::global("urlparse")(url).attr("path");
    return zrt::global("os").attr("path").attr("basename")(path);
}

} // namespace

void register_paths(py::module_ &m) {
    m.def("get_os_name", &get_os_name);
    m.def("get_os_user_name", &get_os_user_name);
    m.def("get_home_path", &get_home_path);
    m.def("is_64bits", &is_64bits);
    m.def("join_paths", &join_paths);
    m.def("get_absolute_path", &get_absolute_path, py::arg("relative_path"));
    m.def("get_filename_from_url", &get_filename_from_url, py::arg("url"));
}

} // namespace zimra_system
