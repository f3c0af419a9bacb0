// Decides from a platform reply whether it is a success, and otherwise
// raises the one exception that carries the platform's message.
#include "mapping.hpp"

#include <zimra_runtime/errors.hpp>
#include <zimra_runtime/lookup.hpp>

namespace zimra_errors {
namespace py = pybind11;

namespace {

// The message texts held by one value of an error body, in order. The
// platform sends texts and lists of texts; anything else is read as kindly
// as possible so that the status alone still picks the exception.
void collect_texts(py::handle value, py::list &texts) {
    if (py::isinstance<py::str>(value)) {
        texts.append(value);
    } else if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
        for (py::handle element : value) {
            collect_texts(element, texts);
        }
    } else if (py::isinstance<py::dict>(value)) {
        for (auto item : py::reinterpret_borrow<py::dict>(value)) {
            collect_texts(item.second, texts);
        }
    } else if (!value.is_none()) {
        texts.append(py::str(value));
    }
}

// Each text followed by one blank, the way field messages are joined.
py::str each_followed_by_blank(py::handle value) {
    py::list texts;
    collect_texts(value, texts);
    py::str message("");
    for (py::handle text : texts) {
        message = message + py::str(text) + py::str(" ");
    }
    return message;
}

py::object get_error_messages(py::object response_data) {
    if (py::isinstance<py::dict>(response_data)) {
        py::dict body = py::reinterpret_borrow<py::dict>(response_data);
        if (body.contains("error")) {
            py::object error = body["error"];
            if (py::isinstance<py::str>(error)) {
                return error;
            }
            py::list texts;
            collect_texts(error, texts);
            return py::str(" ").attr("join")(texts);
        }
        py::str message("");
        for (auto item : body) {
            message = message + each_followed_by_blank(item.second);
        }
        return message;
    }
    // Bodies of other shapes: a bare text is the message itself; lists are
    // read like a field's list.
    if (py::isinstance<py::str>(response_data)) {
        return response_data;
    }
    if (response_data.is_none()) {
        return py::str("");
    }
    if (py::isinstance<py::list>(response_data) || py::isinstance<py::tuple>(response_data)) {
        return each_followed_by_blank(response_data);
    }
    return py::str(response_data);
}

py::object raise_request_errors_if_present(py::object status_code, py::object response_data) {
    struct Row {
        const char *status;
        const char *exception;
    };
    static constexpr Row rows[] = {
        {"BAD_REQUEST", "BadRequest"},
        {"UNAUTHORIZED", "Unauthorized"},
        {"FORBIDDEN", "Forbidden"},
        {"NOT_FOUND", "NotFound"},
    };
    py::object statuses = zrt::global("HTTPStatus");
    for (const Row &row : rows) {
        if (status_code.equal(statuses.attr(row.status))) {
            py::object message = zrt::global("__get_error_messages")(response_data);
            zrt::raise(zrt::global("exceptions").attr(row.exception)(message));
        }
    }
    if (!status_code.equal(statuses.attr("OK"))) {
        py::str message = py::str("an unkown error occured in our servers. If this keeps happening, "
                                  "please contact us at ") +
                          py::str(zrt::global("SUPPORT_EMAIL"));
        zrt::raise(zrt::global("exceptions").attr("UnkownServerError")(message));
    }
    return py::none();
}

} // namespace

void register_mapping(py::module_ &m) {
    // Where users are sent when the platform fails in a way they cannot fix.
    m.attr("SUPPORT_EMAIL") = "support@zimra.ai";
    m.def("__get_error_messages", &get_error_messages, py::arg("response_data"));
    m.def("__raise_request_errors_if_present", &raise_request_errors_if_present,
          py::arg("status_code"), py::arg("response_data"));
}

} // namespace zimra_errors
