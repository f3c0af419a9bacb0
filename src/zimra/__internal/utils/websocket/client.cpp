// AsyncWebsocketClient: one JSON WebSocket connection to the platform that
// reconnects by itself, for as long as its owner runs the receive loop.
//
// Connecting is done by one attempt loop at a time. Everything that finds the
// connection down joins that loop, or the one reconnection under way, instead
// of starting its own: the receive loop, and senders, which may be awaited
// inside the receive loop itself (the machine agent replies from on_message),
// so a sender cannot leave the reconnection to it.
#include "client.hpp"

#include <zimra/__internal/data/persistance/accounts/login.hpp>
#include <zimra_runtime/coro.hpp>
#include <zimra_runtime/errors.hpp>
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/pyclass.hpp>
#include <zimra_runtime/python.hpp>
#include <zimra_runtime/retry.hpp>

#include <string>

namespace py = pybind11;
using namespace pybind11::literals;

namespace zimra_websocket {
namespace {

constexpr const char *class_name = "AsyncWebsocketClient";

using zrt::truthy;

py::object private_or_none(py::handle self, const char *member) {
    return py::getattr(self, zrt::mangle(class_name, member).c_str(), py::none());
}

void set_private(py::handle self, const char *member, py::handle value) {
    zrt::set_private_attr(self, class_name, member, value);
}

bool pending(py::handle future) { return !future.is_none() && !truthy(future.attr("done")()); }

py::object asyncio() { return zrt::global("asyncio"); }

void dated(py::object text) { zrt::global("log").attr("dated")(text); }

void dated_error(py::object text) { zrt::global("log").attr("dated_error")(text); }

// The largest message read; a bigger one ends the connection (the
// library's own limit, 1 MiB, is below what the platform may send).
constexpr long max_message_bytes = 16L * 1024 * 1024;

// `text` with the value of any token query parameter in it masked.
py::object without_token(py::object text) {
    return zrt::lookup("re", "sub")(py::str(R"(([?&]token=)[^&\s#]*)"), py::str(R"(\1***)"), text);
}

// The URL carries the account token as a query parameter, and the WebSocket
// library logs its request line at debug level: this filter hides the token
// there, so turning on debug logging never shows it.
bool hide_token(py::object record) {
    py::object message;
    try {
        message = record.attr("getMessage")();
    } catch (py::error_already_set &) {
        return true; // a record that can't be formatted is the handler's to report
    }
    py::object hidden = without_token(message);
    if (!hidden.equal(message)) {
        record.attr("msg") = hidden;
        record.attr("args") = py::tuple();
    }
    return true;
}

void hide_token_from_library_log() {
    // Created once and kept for the life of the process; adding the same
    // filter again is a no-op.
    static py::object *filter = new py::object(py::cpp_function(&hide_token, py::name("hide_token")));
    py::object logger = zrt::lookup("logging", "getLogger")("websockets.client");
    logger.attr("addFilter")(*filter);
}

bool is_closed(py::handle ws) {
    return ws.attr("state").equal(zrt::lookup("websockets.protocol", "State").attr("CLOSED"));
}

// --- construction ---------------------------------------------------------

void init(py::object self, py::object uri, py::object on_message, py::object timeout,
          py::object reconnection_interval, py::object with_auth, py::object query_params) {
    self.attr("uri") = uri;
    self.attr("on_message") = on_message;
    self.attr("timeout") = timeout;
    self.attr("reconnection_interval") = reconnection_interval;
    self.attr("query_params") = query_params;
    self.attr("connecting") = false;
    self.attr("connected_callbacks") = py::list();
    if (truthy(with_auth)) {
        hide_token_from_library_log();
        zrt::private_attr(self, class_name, "__add_auth_token_to_query_params")();
    }
}

void add_auth_token_to_query_params(py::object self) {
    zimra_accounts::require_login(zrt::global("accounts"), "you are not logged in",
                                  zimra_accounts::LoginGuard::token_use);
    py::object token = zrt::global("authentication").attr("get_authorization_token")();
    // A mapping of the client's own: the caller's, or the shared default,
    // stays as it was.
    py::dict params = zrt::lookup("builtins", "dict")(self.attr("query_params"));
    params["token"] = token;
    self.attr("query_params") = params;
    set_private(self, "__sends_stored_token", py::bool_(true));
}

// Keys and values are percent-encoded, so that a token holding "&", "=" or
// "#" reaches the platform whole.
py::str get_query_string(py::object self) {
    py::object params = self.attr("query_params");
    if (py::len(params) == 0) {
        return py::str("");
    }
    py::object quote = zrt::lookup("urllib.parse", "quote");
    py::list items;
    for (py::handle item : params.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        items.append(quote(py::str(pair[0]), "safe"_a = "") + py::str("=") +
                     quote(py::str(pair[1]), "safe"_a = ""));
    }
    return py::str("?") + py::str("&").attr("join")(items);
}

// --- JSON ---------------------------------------------------------------------

zrt::Coro encode_json(py::object self, py::object content) {
    co_return zrt::global("json").attr("dumps")(content);
}

zrt::Coro decode_json(py::object self, py::object text_data) {
    co_return zrt::global("json").attr("loads")(text_data);
}

zrt::Coro add_connected_callback(py::object self, py::object connected_callback) {
    self.attr("connected_callbacks").attr("append")(connected_callback);
    co_return py::none();
}

// Takes out the first entry equal to `connected_callback`, if there is one.
zrt::Coro remove_connected_callback(py::object self, py::object connected_callback) {
    py::list callbacks = self.attr("connected_callbacks");
    for (std::size_t i = 0; i < py::len(callbacks); ++i) {
        if (py::object(callbacks[i]).equal(connected_callback)) {
            callbacks.attr("pop")(i);
            break;
        }
    }
    co_return py::none();
}

// --- connecting -------------------------------------------------------------

// Where the client connects, as the user may check it: scheme, host and port,
// never the path or the query (which carries the token).
py::str address_of(py::handle uri) {
    py::object parts = zrt::lookup("urllib.parse", "urlsplit")(uri);
    py::object scheme = parts.attr("scheme");
    py::object host = parts.attr("hostname");
    py::object port;
    try {
        port = parts.attr("port");
    } catch (py::error_already_set &err) {
        if (!err.matches(PyExc_ValueError)) {
            throw;
        }
        // A port that is no number: the address as written.
        return py::str("{}://{}").attr("format")(scheme, parts.attr("netloc"));
    }
    if (port.is_none()) {
        port = py::int_(scheme.equal(py::str("wss")) ? 443 : 80);
    }
    if (!host.is_none() && zrt::truthy(host.attr("__contains__")(":"))) {
        host = py::str("[") + py::str(host) + py::str("]");
    }
    return py::str("{}://{}:{}").attr("format")(scheme, host, port);
}

// The failure as one line can tell it: its message, else its kind; any URL
// in it without its token.
py::str cause_of(py::handle failure) {
    py::str text = py::str(failure).attr("strip")();
    if (py::len(text) == 0) {
        return py::str(py::type::handle_of(failure).attr("__name__"));
    }
    return without_token(text);
}

// The platform refusing the stored token is not a passing failure: this
// client sends the same token at every attempt, so it would be refused for
// ever. The library's error leaves the attempt loop for the owner to report.
zrt::Failure connection_failure_kind(py::handle self, py::handle failure) {
    if (zrt::is_ordinary(failure) && truthy(private_or_none(self, "__sends_stored_token")) &&
        py::isinstance(failure, zrt::lookup("websockets.exceptions", "InvalidStatus"))) {
        long status = failure.attr("response").attr("status_code").cast<long>();
        if (status == 401 || status == 403) {
            return zrt::Failure::permanent;
        }
    }
    return zrt::transient_unless_interrupt(failure);
}

// The library's own bound on the opening handshake ran out: a TimeoutError
// of its own, not one of the system's (those carry an error number).
bool handshake_timed_out(const py::error_already_set &err) {
    return err.matches(PyExc_TimeoutError) && err.value().attr("errno").is_none();
}

// A connection that a new one replaces is closed without holding up the new one.
void close_in_background(py::object self, py::object old) {
    py::object closing = private_or_none(self, "__closing");
    if (closing.is_none()) {
        closing = py::set();
        set_private(self, "__closing", closing);
    }
    py::object task = asyncio().attr("ensure_future")(old.attr("close")());
    closing.attr("add")(task);
    task.attr("add_done_callback")(py::cpp_function([closing](py::object done) {
        closing.attr("discard")(done);
        if (!truthy(done.attr("cancelled")())) {
            done.attr("exception")(); // retrieved: a failed close is not worth a warning
        }
    }));
}

zrt::Coro connection_attempts(py::object self) {
    // Set once a connection is in place: a connected callback that fails
    // after it leaves the new connection in use, and no attempt follows.
    bool stored = false;
    auto attempt = [self, &stored]() -> zrt::Coro {
        if (stored) {
            co_return py::none();
        }
        py::object url = py::str(self.attr("uri")) +
                         zrt::private_attr(self, class_name, "__get_query_string")();
        dated(py::str("connecting machine..."));
        self.attr("connecting") = true;
        // A peer that let `timeout` pass without a pong is not waited for
        // longer than that to close.
        py::object close_timeout = zrt::lookup("builtins", "min")(self.attr("timeout"), 10);
        // The opening handshake has a bound of its own: `timeout` is the
        // wait between frames, far too long for a peer that took the
        // connection and never answers (a stalled proxy, a half-open link).
        py::object handshake_timeout = zrt::global("HANDSHAKE_TIMEOUT");
        py::object opening = zrt::lookup("websockets.asyncio.client", "connect")(
            url, "ping_interval"_a = py::none(), "open_timeout"_a = handshake_timeout,
            "close_timeout"_a = close_timeout, "max_size"_a = max_message_bytes);
        py::object ws;
        try {
            ws = co_await opening;
        } catch (py::error_already_set &err) {
            if (!handshake_timed_out(err)) {
                throw;
            }
            zrt::raise_new(py::handle(PyExc_TimeoutError),
                           py::str("the handshake did not finish in {:g} s")
                               .attr("format")(handshake_timeout));
        }
        py::object old = py::getattr(self, "ws", py::none());
        self.attr("ws") = ws;
        self.attr("connecting") = false;
        stored = true;
        if (!old.is_none() && !old.is(ws) && !is_closed(old)) {
            close_in_background(self, old);
        }
        dated(py::str("connected"));
        set_private(self, "__connect_task", asyncio().attr("current_task")());
        py::list callbacks = self.attr("connected_callbacks");
        for (std::size_t i = 0; i < py::len(callbacks); ++i) {
            co_await callbacks[i]();
        }
        set_private(self, "__connect_task", py::none());
        co_return py::none();
    };
    // Cancellation, exits and a refused token end the loop; any other
    // failure is retried.
    auto judge = [self](py::handle failure) { return connection_failure_kind(self, failure); };
    auto report = [self](py::handle failure, long long) {
        set_private(self, "__connect_task", py::none());
        dated_error(py::str("machine connection error at ") + address_of(self.attr("uri")) +
                    py::str(": ") + cause_of(failure));
        self.attr("connecting") = false;
    };
    zrt::RetryPolicy policy{self.attr("reconnection_interval"), 0, [] { return asyncio().attr("sleep"); }};
    py::object attempts = zrt::retry_async(policy, attempt, judge, report).to_python();
    co_await attempts;
    co_return py::none();
}

zrt::Coro connect(py::object self) {
    py::object link = private_or_none(self, "__link");
    if (pending(link)) {
        co_await asyncio().attr("shield")(link); // one attempt loop at a time
        co_return py::none();
    }
    link = asyncio().attr("get_running_loop")().attr("create_future")();
    set_private(self, "__link", link);
    py::object escaping;
    try {
        co_await connection_attempts(self);
    } catch (py::error_already_set &err) {
        escaping = zrt::exception_of(err);
    }
    self.attr("connecting") = false;
    set_private(self, "__connect_task", py::none());
    set_private(self, "__link", py::none());
    if (!truthy(link.attr("done")())) {
        if (escaping && zrt::is_ordinary(escaping)) {
            // A failure no attempt can mend (a refused token) ends those who
            // joined this loop as well, rather than each trying again.
            link.attr("set_exception")(escaping);
            link.attr("exception")(); // retrieved: the loop's own caller reports it
        } else {
            link.attr("set_result")(py::none());
        }
    }
    if (escaping) {
        zrt::raise(escaping);
    }
    co_return py::none();
}

zrt::Coro on_disconnect(py::object self) {
    dated(py::str("disconnected"));
    py::object ws = py::getattr(self, "ws", py::none());
    if (!ws.is_none() && !is_closed(ws)) {
        py::object failure;
        try {
            co_await ws.attr("close")();
        } catch (py::error_already_set &err) {
            if (!zrt::is_ordinary(err)) {
                throw;
            }
            failure = zrt::exception_of(err);
        }
        if (failure) {
            dated_error(py::str("error when closing websocket: ") + py::str(failure));
        }
    }
    co_await asyncio().attr("sleep")(self.attr("reconnection_interval"));
    co_await self.attr("connect")();
    co_return py::none();
}

// The reconnection under way, or a new one.
py::object reconnection(py::object self) {
    py::object task = private_or_none(self, "__reconnection");
    if (task.is_none() || truthy(task.attr("done")())) {
        py::object work = py::hasattr(self, "ws") ? self.attr("on_disconnect")() : self.attr("connect")();
        task = asyncio().attr("ensure_future")(work);
        set_private(self, "__reconnection", task);
    }
    return task;
}

// --- receiving ----------------------------------------------------------------

zrt::Coro ping_and_wait(py::object ws) {
    py::object pong = co_await ws.attr("ping")();
    co_await pong;
    co_return py::none();
}

zrt::Coro recieve(py::object self) {
    for (;;) {
        bool probe = false;
        py::object ws = py::none();
        try {
            ws = self.attr("ws");
            py::object text = co_await asyncio().attr("wait_for")(ws.attr("recv")(), self.attr("timeout"));
            // A message that can't be decoded is the sender's fault, not the
            // connection's: it is reported and skipped, and the next one is
            // read over the same connection.
            py::object message;
            try {
                message = co_await self.attr("decode_json")(text);
            } catch (py::error_already_set &err) {
                if (!zrt::is_ordinary(err)) {
                    throw;
                }
                dated_error(py::str("ignored a message that is not JSON: ") +
                            py::str(zrt::exception_of(err)));
                continue;
            }
            co_await self.attr("on_message")(message);
            continue;
        } catch (py::error_already_set &err) {
            if (!zrt::is_ordinary(err)) {
                throw;
            }
            probe = zrt::error_is(err, zrt::global("FuturesTimeoutError")) ||
                    zrt::error_is(err, zrt::global("ConnectionClosed")) ||
                    zrt::error_is(err, PyExc_OSError);
        }
        if (probe) {
            bool alive = false;
            try {
                co_await asyncio().attr("wait_for")(ping_and_wait(ws).to_python(), self.attr("timeout"));
                alive = true;
            } catch (py::error_already_set &err) {
                if (!zrt::is_ordinary(err)) {
                    throw;
                }
            }
            if (alive) {
                continue;
            }
        }
        // Joins the connection attempt under way, or the reconnection.
        py::object link = private_or_none(self, "__link");
        py::object restoring = pending(link) ? asyncio().attr("shield")(link) : reconnection(self);
        co_await restoring;
    }
}

// --- sending ------------------------------------------------------------------

zrt::Coro send_json(py::object self, py::object content) {
    py::object text = co_await self.attr("encode_json")(content);
    for (;;) {
        py::object failure;
        try {
            co_await self.attr("ws").attr("send")(text);
            co_return py::none();
        } catch (py::error_already_set &err) {
            if (!zrt::is_ordinary(err)) {
                throw; // a cancelled send is not retried
            }
            failure = zrt::exception_of(err);
        }
        // Sent from a connected callback over the connection it runs for:
        // waiting for a reconnection would be waiting for itself.
        py::object connect_task = private_or_none(self, "__connect_task");
        if (!connect_task.is_none() && connect_task.is(asyncio().attr("current_task")())) {
            zrt::raise(failure);
        }
        // Computed apart from the co_await: GCC 12 destroys temporaries of a
        // conditional expression inside a co_await operand twice.
        py::object link = private_or_none(self, "__link");
        py::object restoring = pending(link) ? link : reconnection(self);
        co_await asyncio().attr("shield")(restoring);
    }
}

} // namespace

void register_client(py::module_ &m) {
    zrt::PyClass cls(m, class_name);
    cls.def("__init__", &init, py::arg("uri"), py::arg("on_message"), py::arg("timeout") = 300,
            py::arg("reconnection_interval") = 5, py::arg("with_auth") = false,
            py::arg("query_params") = py::dict())
        .def_private("__add_auth_token_to_query_params", &add_auth_token_to_query_params)
        .def_private("__get_query_string", &get_query_string)
        .def("add_connected_callback", &add_connected_callback, py::arg("connected_callback"))
        .def("remove_connected_callback", &remove_connected_callback,
             py::arg("connected_callback"))
        .def("connect", &connect)
        // Spelt as callers spell it.
        .def("recieve", &recieve)
        .def("on_disconnect", &on_disconnect)
        .def("send_json", &send_json, py::arg("content"))
        .def("encode_json", &encode_json, py::arg("content"))
        .def("decode_json", &decode_json, py::arg("text_data"));
}

} // namespace zimra_websocket
