// The machine registry: enrolling, removing and looking up the machines of
// a platform project. Plain blocking calls, one authenticated request each.
#include "machines.hpp"

#include <zimra_runtime/lookup.hpp>

namespace zimra_machines {
namespace {

// Builds base URL, "/projects/", the key, then tail_start. A uuid of None drops tail_end as well,
// so "/machines/all/" ends the URL as it stands, while "/machines/" with uuid u1 and
// "/unregister/" ends in "/machines/u1/unregister/".
py::str project_url(py::object project_key, const char *tail_start, py::object machine_uuid,
                    const char *tail_end) {
    py::str url = py::str(zrt::global("config").attr("API_BASE_URL")) + py::str("/projects/") +
                  path_parameter(project_key) + py::str(tail_start);
    if (!machine_uuid.is_none()) {
        url = url + path_parameter(machine_uuid) + py::str(tail_end);
    }
    return url;
}

// Sends the request and returns the reply body of a status-200 reply; any
// other status raises the platform's error.
py::object send(py::str url, const char *method, py::object data = py::object()) {
    // The test is for a null handle, not for Python truth: an omitted argument leaves the data
    // keyword out, while an empty dict would still be passed.
    py::object request = data ? zrt::global("HttpRequest")(url, py::arg("data") = data,
                                                           py::arg("with_auth") = true,
                                                           py::arg("retry") = true)
                              : zrt::global("HttpRequest")(url, py::arg("with_auth") = true,
                                                           py::arg("retry") = true);
    // The method name picks the request's Python attribute, "get" or "post" here; the reply is
    // read by position, status first and body second.
    py::object reply = request.attr(method)();
    py::object status_code = reply[py::int_(0)];
    py::object response_data = reply[py::int_(1)];
    // Has to run before the return, since callers use the body without looking at the status.
    zrt::global("errors").attr("__raise_request_errors_if_present")(status_code, response_data);
    return response_data;
}

py::object register_machine(py::object project_key, py::object specifications) {
    py::dict data;
    data["specifications"] = specifications;
    py::object reply =
        send(project_url(project_key, "/machines/register/", py::none(), ""), "post", data);
    // Only the new machine's uuid goes back to the caller; a dictionary body without that key
    // raises KeyError.
    return reply[py::str("uuid")];
}

py::object unregister_machine(py::object machine_uuid, py::object project_key) {
    // The reply body is dropped, so failure shows only as the exception from send. The uuid comes
    // first in this signature but third in project_url.
    send(project_url(project_key, "/machines/", machine_uuid, "/unregister/"), "post");
    return py::none();
}

py::object get_all(py::object project_key) {
    return send(project_url(project_key, "/machines/all/", py::none(), ""), "get");
}

py::object get(py::object machine_uuid, py::object project_key) {
    return send(project_url(project_key, "/machines/", machine_uuid, "/"), "get");
}

} // namespace

// The argument names belong to the Python interface: renaming one breaks callers that pass it by
// keyword.
void register_registry(py::module_ &m) {
    m.def("register", &register_machine, py::arg("project_key"), py::arg("specifications"));
    m.def("unregister", &unregister_machine, py::arg("machine_uuid"), py::arg("project_key"));
    m.def("get_all", &get_all, py::arg("project_key"));
    m.def("get", &get, py::arg("machine_uuid"), py::arg("project_key"));
}

} // namespace zimra_machines
