// HttpRequest: one blocking JSON request to the platform API, with the
// user's token and endless retry when asked for; HttpConnectionException.
#include "request.hpp"

#include <zimra_runtime/runtime.hpp>

namespace zimra_http {
namespace py = pybind11;

namespace {

constexpr const char *kClass = "HttpRequest";
constexpr const char *kConnectionError =
    "connection error. Please check your internet connection and try again";

void init(py::object self, py::object url, py::object headers, py::object query_fields,
          py::object data, py::object with_auth, py::object retry, py::object retry_interval) {
    self.attr("url") = url;
    // A dictionary of the object's own: the caller's (and the shared default)
    // is never modified.
    py::dict own;
    own["Content-Type"] = "application/json";
    own.attr("update")(headers);
    self.attr("headers") = own;
    if (zrt::truthy(with_auth)) {
        zrt::private_attr(self, kClass, "__add_auth_token_to_headers")();
    }
    self.attr("retry") = retry;
    self.attr("retry_interval") = retry_interval;
    self.attr("query_fields") = query_fields;
    self.attr("data") = zrt::global("json").attr("dumps")(data).attr("encode")("utf-8");
    self.attr("pool_manager") = zrt::global("urllib3").attr("PoolManager")();
}

void add_auth_token_to_headers(py::object self) {
    if (!zrt::truthy(zrt::global("accounts").attr("at_least_one_exists")())) {
        zrt::raise_assertion("you are not logged in");
    }
    py::object token = zrt::global("authentication").attr("get_authorization_token")();
    py::dict headers = zrt::lookup("builtins", "dict")(self.attr("headers"));
    headers["Authorization"] = py::str("Token ") + py::str(token);
    self.attr("headers") = headers;
}

bool is_connection_failure(const py::error_already_set &err) {
    py::object exceptions = zrt::global("urllib3").attr("exceptions");
    for (const char *name : {"MaxRetryError", "NewConnectionError", "TimeoutError"}) {
        if (zrt::error_is(err, exceptions.attr(name))) {
            return true;
        }
    }
    return false;
}

py::object send(py::object self, py::object http_method) {
    py::object urllib3 = zrt::global("urllib3");
    // A platform that accepts the connection and never answers must not hang
    // the caller: a timeout is a connection failure like any other.
    py::object timeout = urllib3.attr("Timeout")(py::arg("connect") = zrt::global("CONNECT_TIMEOUT"),
                                                 py::arg("read") = zrt::global("READ_TIMEOUT"));
    try {
        py::object response = self.attr("pool_manager")
                                  .attr("request")(http_method, self.attr("url"),
                                                   py::arg("headers") = self.attr("headers"),
                                                   py::arg("body") = self.attr("data"),
                                                   py::arg("timeout") = timeout);
        return zrt::private_attr(self, kClass, "__parse_response")(response);
    } catch (py::error_already_set &err) {
        if (is_connection_failure(err)) {
            zrt::raise_with_context(zrt::global("HttpConnectionException"), zrt::exception_of(err),
                                    kConnectionError);
        }
        throw;
    }
}

py::object parse_response(py::object self, py::object response) {
    py::object status = response.attr("status");
    py::object body;
    try {
        py::object text = response.attr("data").attr("decode")("utf-8");
        body = zrt::global("json").attr("loads")(text);
    } catch (py::error_already_set &err) {
        // Only a broken body is forgiven; Ctrl-C still stops the caller.
        if (!zrt::error_is(err, PyExc_Exception)) {
            throw;
        }
        body = py::dict();
    }
    return py::make_tuple(status, body);
}

py::object send_with_retry(py::object self, const char *method) {
    py::str http_method(method);
    if (!zrt::truthy(self.attr("retry"))) {
        return zrt::private_attr(self, kClass, "__send")(http_method);
    }
    for (;;) {
        try {
            return zrt::private_attr(self, kClass, "__send")(http_method);
        } catch (py::error_already_set &err) {
            // Ctrl-C, interpreter exit and cancellation end the loop; every
            // ordinary failure is one more attempt.
            if (!zrt::error_is(err, PyExc_Exception)) {
                throw;
            }
        }
        py::object interval = self.attr("retry_interval");
        zrt::global("log").attr("error")(py::str("connection error. Retrying in ") + py::str(interval) +
                                         py::str(" seconds..."));
        zrt::global("time").attr("sleep")(interval);
    }
}

} // namespace

void register_request(py::module_ &m) {
    m.attr("authentication") = zrt::import("zimra.__internal.data.user.authentication");
    m.attr("accounts") = zrt::import("zimra.__internal.data.persistance.accounts");
    m.attr("urllib3") = zrt::import("urllib3");
    m.attr("json") = zrt::import("json");
    m.attr("log") = zrt::import("zimra.__internal.utils.log");
    m.attr("time") = zrt::import("time");
    // Seconds; read at every exchange.
    m.attr("CONNECT_TIMEOUT") = 10.0;
    m.attr("READ_TIMEOUT") = 60.0;

    py::object exception = py::reinterpret_borrow<py::object>(PyExc_Exception);
    zrt::PyClass(m, "HttpConnectionException", py::make_tuple(exception));

    // Created once, like the defaults of a Python signature, and shared by
    // every construction that omits them; the class never writes to them.
    py::dict default_headers, default_query_fields, default_data;
    zrt::PyClass request(m, kClass);
    request
        .def("__init__", &init, py::arg("url"), py::arg("headers") = default_headers,
             py::arg("query_fields") = default_query_fields, py::arg("data") = default_data,
             py::arg("with_auth") = false, py::arg("retry") = false, py::arg("retry_interval") = 5)
        .def_private("__add_auth_token_to_headers", &add_auth_token_to_headers)
        .def_private("__send", &send, py::arg("http_method"))
        .def_private("__parse_response", &parse_response, py::arg("response"))
        .def("get", [](py::object self) { return send_with_retry(self, "GET"); })
        .def("post", [](py::object self) { return send_with_retry(self, "POST"); });
}

} // namespace zimra_http
