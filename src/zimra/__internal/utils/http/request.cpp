// HttpRequest: one blocking JSON request to the platform API, with the
// user's token and endless retry when asked for; HttpConnectionException.
#include "request.hpp"

#include <zimra/__internal/data/persistance/accounts/login.hpp>
#include <zimra_runtime/errors.hpp>
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/per_process.hpp>
#include <zimra_runtime/pyclass.hpp>
#include <zimra_runtime/python.hpp>
#include <zimra_runtime/retry.hpp>
#include <zimra_runtime/service.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace zimra_http {
namespace py = pybind11;

namespace {

constexpr const char *class_name = "HttpRequest";
constexpr const char *connection_error =
    "connection error. Please check your internet connection and try again";

void register_watched_connections(py::module_ &m);

// The watched classes are made with the first request, so that importing the
// module leaves urllib3 unloaded.
py::object watched_pool(const char *scheme) {
    py::module_ m = zrt::this_module();
    std::string name = std::string("_Watched") + scheme + "ConnectionPool";
    py::dict names = m.attr("__dict__");
    if (!names.contains(name)) {
        register_watched_connections(m);
    }
    return names[py::str(name)];
}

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
        zrt::private_attr(self, class_name, "__add_auth_token_to_headers")();
    }
    self.attr("retry") = retry;
    self.attr("retry_interval") = retry_interval;
    self.attr("query_fields") = query_fields;
    self.attr("data") = zrt::global("json").attr("dumps")(data).attr("encode")("utf-8");
    py::object pool_manager = zrt::global("urllib3").attr("PoolManager")();
    // Connections of our own kind, which report to the running attempt's
    // deadline; everything else is the library's default.
    py::dict pool_classes;
    pool_classes["http"] = watched_pool("HTTP");
    pool_classes["https"] = watched_pool("HTTPS");
    pool_manager.attr("pool_classes_by_scheme") = pool_classes;
    self.attr("pool_manager") = pool_manager;
}

void add_auth_token_to_headers(py::object self) {
    zimra_accounts::require_login(zrt::global("accounts"), "you are not logged in",
                                  zimra_accounts::LoginGuard::token_use);
    py::object token = zrt::global("authentication").attr("get_authorization_token")();
    py::dict headers = zrt::lookup("builtins", "dict")(self.attr("headers"));
    headers["Authorization"] = py::str("Token ") + py::str(token);
    self.attr("headers") = headers;
}

// One attempt's deadline. The socket timeouts bound each wait on its own, so a
// server that sends one byte now and then would hold an attempt for ever; at
// the deadline this shuts the sockets of every connection the attempt used,
// which ends whatever wait is in progress, in the headers or in the body.
//
// One service thread of the module watches every armed deadline: a request
// starts no thread of its own. What the watch and the attempt share is a
// DeadlineState; its Python objects are only touched, and its last reference
// only dropped, with the GIL held.
struct DeadlineState {
    py::list connections;
    bool disarmed = false; // read and written with the GIL held
    bool fired = false;    // likewise
    // Where the watch keeps it while armed; guarded by the watch's mutex.
    bool armed = false;
    std::multimap<std::chrono::steady_clock::time_point, std::shared_ptr<DeadlineState>>::iterator where;

    void shut_connections() {
        if (disarmed) {
            return;
        }
        fired = true;
        py::module_ socket = py::module_::import("socket");
        py::object shutdown = socket.attr("socket").attr("shutdown");
        py::object both = socket.attr("SHUT_RDWR");
        for (py::handle connection : connections) {
            try {
                py::object sock = py::getattr(connection, "sock", py::none());
                if (!sock.is_none()) {
                    // The plain socket's own shutdown: the TLS layer's would
                    // also drop state that the waiting thread still reads.
                    shutdown(sock, both);
                }
            } catch (py::error_already_set &) {
                // Already closed: nothing left to end.
            }
        }
    }
};

class DeadlineWatch {
public:
    using clock = std::chrono::steady_clock;

    // With the GIL. A forked child watches with a thread of its own; the
    // parent's watch is left as it was, like every service of the runtime.
    static DeadlineWatch &get() {
        return watches().get([] {
            auto watch = std::unique_ptr<DeadlineWatch>(new DeadlineWatch());
            DeadlineWatch *self = watch.get();
            self->thread_ = zrt::ServiceThread::start(
                "zimra-http-deadlines", [self](const zrt::ServiceThread &thread) { self->run(thread); },
                [self] {
                    std::lock_guard lock(self->mutex_);
                    self->changed_.notify_all();
                });
            return watch.release();
        });
    }

    // With the GIL.
    void arm(const std::shared_ptr<DeadlineState> &state, clock::time_point end) {
        std::lock_guard lock(mutex_);
        state->where = armed_.emplace(end, state);
        state->armed = true;
        if (state->where == armed_.begin()) {
            changed_.notify_all();
        }
    }

    // With the GIL: the watch lets go of the state here, unless it is about
    // to fire it (it then lets go with the GIL, after the firing).
    void disarm(const std::shared_ptr<DeadlineState> &state) {
        state->disarmed = true;
        if (watches().current() != this) {
            return; // armed before a fork: the parent's watch is not ours to touch
        }
        std::lock_guard lock(mutex_);
        if (state->armed) {
            armed_.erase(state->where);
            state->armed = false;
        }
    }

private:
    DeadlineWatch() = default;

    static zrt::PerProcess<DeadlineWatch> &watches() {
        static auto *all = new zrt::PerProcess<DeadlineWatch>();
        return *all;
    }

    void run(const zrt::ServiceThread &thread) {
        std::unique_lock lock(mutex_);
        while (!thread.stopping()) {
            if (armed_.empty()) {
                changed_.wait(lock);
                continue;
            }
            auto first = armed_.begin();
            // A copy: the wait lets go of the lock, and the entry may go meanwhile.
            const clock::time_point until = first->first;
            if (clock::now() < until) {
                changed_.wait_until(lock, until);
                continue;
            }
            std::shared_ptr<DeadlineState> due = std::move(first->second);
            due->armed = false;
            armed_.erase(first);
            lock.unlock();
            zrt::with_gil([&] {
                due->shut_connections();
                due.reset();
            });
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::multimap<clock::time_point, std::shared_ptr<DeadlineState>> armed_;
    std::shared_ptr<zrt::ServiceThread> thread_;
};

class Deadline {
public:
    // With the GIL, like every use.
    explicit Deadline(double seconds)
        : end_(std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                   std::chrono::duration<double>(std::max(seconds, 0.0)))),
          state_(std::make_shared<DeadlineState>()), watch_(DeadlineWatch::get()) {
        watch_.arm(state_, end_);
    }

    Deadline(const Deadline &) = delete;
    Deadline &operator=(const Deadline &) = delete;

    ~Deadline() { watch_.disarm(state_); }

    void watch(py::handle connection) { state_->connections.append(connection); }

    bool expired() const { return state_->fired; }

    double remaining() const {
        return std::chrono::duration<double>(end_ - std::chrono::steady_clock::now()).count();
    }

private:
    std::chrono::steady_clock::time_point end_;
    std::shared_ptr<DeadlineState> state_;
    DeadlineWatch &watch_;
};

// The deadline of the attempt running on this thread, for the connections
// to report to when they connect or send.
thread_local Deadline *current_deadline = nullptr;

class DeadlineScope {
public:
    explicit DeadlineScope(Deadline &deadline) : previous_(current_deadline) {
        current_deadline = &deadline;
    }
    ~DeadlineScope() { current_deadline = previous_; }

private:
    Deadline *previous_;
};

void watch_connection(py::handle connection) {
    if (current_deadline != nullptr) {
        current_deadline->watch(connection);
    }
}

// Every failure of the HTTP library is a failure to reach the platform: a
// refused or dropped connection, a timeout, a broken or contradictory reply.
bool is_connection_failure(const py::error_already_set &err) {
    return zrt::error_is(err, zrt::global("urllib3").attr("exceptions").attr("HTTPError"));
}

[[noreturn]] void raise_connection_error(py::handle context) {
    zrt::raise_with_context(zrt::global("HttpConnectionException"), context, connection_error);
}

// Scheme, host and port, the default port filled in.
py::tuple origin_of(py::handle url) {
    py::object parsed = zrt::global("urllib3").attr("util").attr("parse_url")(url);
    py::object scheme = parsed.attr("scheme");
    py::object host = parsed.attr("host");
    py::object port = parsed.attr("port");
    scheme = scheme.is_none() ? py::str("") : scheme.attr("lower")();
    host = host.is_none() ? py::str("") : host.attr("lower")();
    if (port.is_none()) {
        port = py::int_(scheme.equal(py::str("https")) ? 443 : 80);
    }
    return py::make_tuple(scheme, host, port);
}

// The reply body, read in pieces and refused past MAX_REPLY_BYTES: a reply
// to a JSON request has no business being larger, and reading it whole
// could take all the memory there is.
py::bytes read_capped(py::handle response) {
    long long limit = zrt::global("MAX_REPLY_BYTES").cast<long long>();
    py::object declared = response.attr("headers").attr("get")("Content-Length");
    if (!declared.is_none()) {
        long long length = -1;
        try {
            length = py::int_(declared).cast<long long>();
        } catch (py::error_already_set &err) {
            if (!zrt::error_is(err, PyExc_ValueError)) {
                throw;
            }
        }
        if (length > limit) {
            raise_connection_error(py::handle());
        }
    }
    py::list pieces;
    long long total = 0;
    py::object read = response.attr("read");
    for (;;) {
        py::bytes piece = read(64 * 1024);
        Py_ssize_t size = PyBytes_GET_SIZE(piece.ptr());
        if (size == 0) {
            break;
        }
        total += size;
        if (total > limit) {
            raise_connection_error(py::handle());
        }
        pieces.append(piece);
    }
    return py::bytes("").attr("join")(pieces);
}

// One exchange, following redirects that stay with the same origin. A
// redirect elsewhere is never followed: the request carries a body (the
// login's holds the password) and often the user's token, and neither may go
// to another server. Its reply is answered as it came, like any other status.
std::pair<py::object, py::bytes> exchange(py::object self, py::object method, Deadline &deadline) {
    constexpr int most_redirects = 3;
    py::object urllib3 = zrt::global("urllib3");
    double connect = zrt::global("CONNECT_TIMEOUT").cast<double>();
    double read = zrt::global("READ_TIMEOUT").cast<double>();
    py::object url = self.attr("url");
    py::object body = self.attr("data");
    for (int redirects = 0;; ++redirects) {
        double left = deadline.remaining();
        if (left <= 0) {
            raise_connection_error(py::handle());
        }
        py::object timeout = urllib3.attr("Timeout")(py::arg("connect") = std::min(connect, left),
                                                     py::arg("read") = std::min(read, left));
        // Our retry loop is the only one: the library's own retries would
        // stack under it and multiply every wait.
        py::object response =
            self.attr("pool_manager")
                .attr("request")(method, url, py::arg("headers") = self.attr("headers"),
                                 py::arg("body") = body, py::arg("timeout") = timeout,
                                 py::arg("retries") = false, py::arg("redirect") = false,
                                 py::arg("preload_content") = false);
        py::object status;
        py::object location;
        py::bytes data;
        try {
            status = response.attr("status");
            location = response.attr("get_redirect_location")();
            data = read_capped(response);
        } catch (...) {
            // Unread data must not reach the next request on this connection.
            response.attr("close")();
            response.attr("release_conn")();
            throw;
        }
        response.attr("release_conn")();
        if (zrt::truthy(location) && redirects < most_redirects) {
            py::object next = zrt::lookup("urllib.parse", "urljoin")(url, location);
            if (origin_of(next).equal(origin_of(url))) {
                if (status.equal(py::int_(303))) {
                    method = py::str("GET");
                    body = py::none();
                }
                url = next;
                continue;
            }
        }
        return {status, data};
    }
}

py::object send(py::object self, py::object http_method) {
    double connect = zrt::global("CONNECT_TIMEOUT").cast<double>();
    double read = zrt::global("READ_TIMEOUT").cast<double>();
    Deadline deadline(connect + read);
    DeadlineScope scope(deadline);
    try {
        auto [status, data] = exchange(self, http_method, deadline);
        if (deadline.expired()) {
            raise_connection_error(py::handle()); // the body may have been cut short
        }
        py::object reply = zrt::lookup("types", "SimpleNamespace")(py::arg("status") = status,
                                                                   py::arg("data") = data);
        return zrt::private_attr(self, class_name, "__parse_response")(reply);
    } catch (py::error_already_set &err) {
        bool ordinary = zrt::is_ordinary(err);
        if (ordinary && !zrt::error_is(err, zrt::global("HttpConnectionException")) &&
            (is_connection_failure(err) || deadline.expired())) {
            raise_connection_error(zrt::exception_of(err));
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
        if (!zrt::is_ordinary(err)) {
            throw;
        }
        body = py::dict();
    }
    return py::make_tuple(status, body);
}

// Where the request goes, as the user may check it: scheme, host and port,
// never the path, the query or a token.
py::str address_of(py::handle url) {
    py::tuple origin = origin_of(url);
    return py::str("{}://{}:{}").attr("format")(origin[0], origin[1], origin[2]);
}

py::object send_with_retry(py::object self, const char *method) {
    py::str http_method(method);
    auto attempt = [&] { return zrt::private_attr(self, class_name, "__send")(http_method); };
    if (!zrt::truthy(self.attr("retry"))) {
        return attempt();
    }
    zrt::RetryPolicy policy{self.attr("retry_interval"), 0,
                            [] { return zrt::global("time").attr("sleep"); }};
    // Ctrl-C, interpreter exit and cancellation end the loop; every ordinary
    // failure is one more attempt.
    return zrt::retry_blocking(
        policy, attempt, zrt::transient_unless_interrupt, [&](py::handle, long long failures) {
            py::object log = zrt::global("log");
            if (failures == 1) {
                log.attr("error")(py::str("couldn't reach the platform at ") + address_of(self.attr("url")));
            }
            log.attr("error")(py::str("connection error. Retrying in ") + py::str(policy.interval) +
                              py::str(" seconds..."));
            // The retry has no end: the way out is told once.
            if (failures == 1) {
                log.attr("info")("press Ctrl-C to stop waiting for the platform");
            }
        });
}

// The library's connection and pool classes, with connections that report to
// the current attempt's deadline before they connect and before they send
// (a connection kept alive from an earlier request connects no more).
void register_watched_connections(py::module_ &m) {
    py::object urllib3 = m.attr("urllib3");
    for (const char *scheme : {"HTTP", "HTTPS"}) {
        std::string kind = scheme;
        py::object base_connection = urllib3.attr("connection").attr((kind + "Connection").c_str());
        py::object base_pool = urllib3.attr("connectionpool").attr((kind + "ConnectionPool").c_str());
        std::string connection_name = "_Watched" + kind + "Connection";
        std::string pool_name = "_Watched" + kind + "ConnectionPool";
        zrt::PyClass connection(m, connection_name.c_str(), py::make_tuple(base_connection));
        connection
            .def("connect",
                 [base_connection](py::object self) {
                     watch_connection(self);
                     return base_connection.attr("connect")(self);
                 })
            .def("request", [base_connection](py::object self, py::args args, py::kwargs kwargs) {
                watch_connection(self);
                return base_connection.attr("request")(self, *args, **kwargs);
            });
        zrt::PyClass pool(m, pool_name.c_str(), py::make_tuple(base_pool));
        pool.attr("ConnectionCls", connection.type());
    }
}

} // namespace

void register_request(py::module_ &m) {
    // Seconds, read at every exchange: the longest wait for a connection and
    // for each read; one attempt, redirects included, ends after both.
    m.attr("CONNECT_TIMEOUT") = 10.0;
    m.attr("READ_TIMEOUT") = 60.0;
    m.attr("MAX_REPLY_BYTES") = 8 * 1024 * 1024;

    py::object exception = py::reinterpret_borrow<py::object>(PyExc_Exception);
    zrt::PyClass(m, "HttpConnectionException", py::make_tuple(exception));

    // Created once, like the defaults of a Python signature, and shared by
    // every construction that omits them; the class never writes to them.
    py::dict default_headers, default_query_fields, default_data;
    zrt::PyClass request(m, class_name);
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
