// Downloads of shared Google Drive files, confirming Drive's download warning
// with the token it sets in a cookie. Blocking, through requests.
#include "drive.hpp"

#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/python.hpp>

#include <string>

namespace py = pybind11;
using namespace pybind11::literals;

namespace zimra_http {
namespace {

constexpr int chunk_size = 1024;
constexpr double request_timeout = 30;
const char *const download_path = "/u/0/uc?export=download";

py::object get(py::object session, const std::string &url, py::dict params) {
    py::object response =
        session.attr("get")(url, "params"_a = params, "stream"_a = true, "timeout"_a = request_timeout);
    // An error page must not end up saved as the file.
    response.attr("raise_for_status")();
    return response;
}

py::object download_file_from_google_drive(py::object id, py::object destination,
                                           py::object total_size) {
    std::string url = py::str(zrt::global("GOOGLE_DRIVE_BASE_URL")).cast<std::string>() + download_path;
    // Everything opened here is closed however the download ends: the file,
    // the bar, the response and the session, in that order.
    return zrt::closing(zrt::global("requests").attr("Session")(), [&](py::object session) {
        py::object response = get(session, url, py::dict("id"_a = id));
        py::object token = py::none();
        for (py::handle cookie : response.attr("cookies")) {
            if (py::str(cookie.attr("name")).attr("startswith")("download_warning").cast<bool>()) {
                token = cookie.attr("value");
                break;
            }
        }
        if (py::isinstance<py::str>(token) && py::len(token) > 0) {
            response.attr("close")();
            response = get(session, url, py::dict("id"_a = id, "confirm"_a = token));
        }
        return zrt::closing(response, [&](py::object response) {
            bool ascii =
                py::str(zrt::global("system").attr("get_os_name")()).cast<std::string>() == "Windows";
            py::object bar = zrt::global("tqdm").attr("tqdm")(
                "total"_a = total_size, "unit"_a = "B", "unit_scale"_a = true,
                "unit_divisor"_a = 1024, "ascii"_a = ascii, "dynamic_ncols"_a = true,
                "file"_a = zrt::global("sys").attr("stdout"));
            return zrt::closing(bar, [&](py::object bar) {
                py::object file = zrt::lookup("builtins", "open")(destination, "wb");
                return zrt::closing(file, [&](py::object file) {
                    for (py::handle chunk :
                         response.attr("iter_content")("chunk_size"_a = chunk_size)) {
                        auto size = py::len(chunk);
                        if (size == 0) {
                            continue;
                        }
                        bar.attr("update")(size);
                        file.attr("write")(chunk);
                        file.attr("flush")();
                    }
                    return py::none();
                });
            });
        });
    });
}

} // namespace

void register_drive(py::module_ &m) {
    // Drive's document host; a setting so that another host can stand in.
    m.attr("GOOGLE_DRIVE_BASE_URL") = "https://docs.google.com";
    m.def("download_file_from_google_drive", &download_file_from_google_drive, py::arg("id"),
          py::arg("destination"), py::arg("total_size"));
}

} // namespace zimra_http
