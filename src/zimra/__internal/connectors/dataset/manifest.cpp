// Asks the platform to build a dataset's manifest and follows the task that
// builds it until the platform reports it complete.
#include "manifest.hpp"

#include <zimra_runtime/lookup.hpp>

namespace zimra_dataset {
namespace py = pybind11;

namespace {

// Seconds between two polls of the manifest task.
constexpr int poll_interval = 5;

// Ids come from the caller and the platform; escaped, none of them can
// change which endpoint is asked.
py::str path_parameter(py::handle value) {
    return zrt::lookup("urllib.parse", "quote")(py::str(value), py::arg("safe") = "");
}

py::str api_url(py::str path) {
    return py::str(zrt::global("config").attr("API_BASE_URL")) + path;
}

// (status code, body) of an authenticated, retrying GET.
std::pair<py::object, py::object> get(py::str url) {
    py::object reply = zrt::global("HttpRequest")(url, py::arg("with_auth") = true,
                                                  py::arg("retry") = true)
                           .attr("get")();
    return {reply[py::int_(0)], reply[py::int_(1)]};
}

bool is_number(py::handle value) {
    return py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value);
}

py::object get_dataset_manifest_url(py::object project_id, py::object dataset) {
    auto [status_code, response_data] =
        get(api_url(py::str("/projects/") + path_parameter(project_id) + py::str("/datasets/image/") +
                    path_parameter(dataset) + py::str("/manifest/")));
    zrt::global("errors").attr("__raise_request_errors_if_present")(status_code, response_data);
    py::object task_id = response_data[py::str("task_id")];

    bool complete = false;
    py::object state = py::str("");
    py::object manifest_url = py::str("");

    zrt::global("log").attr("info")(py::str("creating ") + py::str(dataset) + py::str(" dataset manifest:"));
    py::print(py::arg("flush") = true);
    py::object bar = zrt::global("tqdm")(py::arg("total") = 100);
    try {
        while (!complete) {
            py::object task = get(api_url(py::str("/tasks/") + path_parameter(task_id) + py::str("/"))).second;
            // Error replies and bodies of other shapes carry no news: poll again.
            if (py::isinstance<py::dict>(task)) {
                py::dict reply = py::reinterpret_borrow<py::dict>(task);
                if (reply.contains("state")) {
                    state = reply["state"];
                    if (state.equal(py::str("SUCCESS")) && reply.contains("result")) {
                        manifest_url = reply["result"];
                    }
                }
                if (reply.contains("progress")) {
                    py::object progress = reply["progress"];
                    if (py::isinstance<py::dict>(progress) &&
                        py::reinterpret_borrow<py::dict>(progress).contains("percent")) {
                        py::object percent = progress[py::str("percent")];
                        if (is_number(percent)) {
                            bar.attr("update")(percent - bar.attr("n"));
                        }
                    }
                }
                if (reply.contains("complete")) {
                    complete = py::bool_(reply["complete"]);
                }
            }
            zrt::global("time").attr("sleep")(poll_interval);
        }
    } catch (...) {
        // Ctrl-C included: the wait ends for the caller too, which must not
        // mistake it for a failed attempt and ask again.
        bar.attr("close")();
        throw;
    }
    bar.attr("close")();
    py::print(py::arg("flush") = true);
    return manifest_url;
}

} // namespace

void register_manifest(py::module_ &m) {
    m.def("get_dataset_manifest_url", &get_dataset_manifest_url, py::arg("project_id"),
          py::arg("dataset"));
}

} // namespace zimra_dataset
