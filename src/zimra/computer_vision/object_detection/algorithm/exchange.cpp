// What every Socket.IO exchange with the algorithm server shares: its client,
// its handlers and its state.
#include "algorithm.hpp"

#include <string>

#include <zimra_runtime/errors.hpp>
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/pyclass.hpp>
#include <zimra_runtime/worker.hpp>

namespace zimra_od {

using namespace pybind11::literals;

ExchangePtr exchange_of(py::handle self, const char *cls) {
    return zrt::private_attr(self, cls, "__exchange").cast<ExchangePtr>();
}

void attach_exchange(py::handle self, const char *cls) {
    zrt::set_private_attr(self, cls, "__exchange", py::cast(std::make_shared<Exchange>()));
}

void register_exchange(py::module_ &m) {
    py::class_<Exchange, ExchangePtr>(m, "_Exchange", "State of one exchange with an algorithm server.");
}

py::str sent_path(py::handle path) {
    return py::str(path).attr("replace")("\\", "/");
}

py::object new_client() {
    return zrt::global("socketio").attr("Client")("reconnection"_a = false);
}

void on(py::handle sio, py::cpp_function fn) { sio.attr("event")(fn); }

// The Engine.IO client starts a thread per message it reads, so two messages
// that came one after the other can reach their handlers the other way round
// (a training run's metrics out of order). Handlers that only hand a payload
// on are quick: run them as the messages are read. The wrapper holds the
// engine weakly, so the client stays free of cycles.
void deliver_in_order(py::handle sio) {
    if (!py::hasattr(sio, "eio")) {
        return;
    }
    py::object engine = sio.attr("eio");
    py::object trigger = py::type::of(engine).attr("_trigger_event");
    py::object held = py::weakref(engine);
    engine.attr("_trigger_event") = py::cpp_function([trigger, held](py::args args, py::kwargs kwargs) -> py::object {
        py::object target = held();
        if (target.is_none()) {
            return py::none();
        }
        if (args.size() > 0 && py::str(args[0]).equal(py::str("message"))) {
            kwargs["run_async"] = false;
        }
        py::list call;
        call.append(target);
        for (auto argument : args) {
            call.append(argument);
        }
        return trigger(*py::tuple(call), **kwargs);
    });
}

void disconnect_quietly(Exchange &exchange, py::handle sio) {
    if (!exchange.claim_disconnect()) {
        return;
    }
    try {
        sio.attr("disconnect")();
    } catch (py::error_already_set &) {
    }
}

void disconnect_later(Exchange &exchange, py::handle sio) {
    if (sio.is_none() || !exchange.claim_disconnect()) {
        return;
    }
    // Handlers run on the client's reading thread, which the disconnect waits
    // for: it goes on a thread of its own.
    zrt::start_worker_thread(sio.attr("disconnect"));
}

py::object reported_error_text(const py::args &args) {
    if (args.size() > 0 && !args[0].is_none() &&
        !(py::isinstance<py::str>(args[0]) && py::len(args[0]) == 0)) {
        return py::reinterpret_borrow<py::object>(args[0]);
    }
    return py::str("the algorithm server reported an error without a text");
}

void raise_connection_lost(const std::string &what) {
    py::object cls = zrt::global("socketio").attr("exceptions").attr("ConnectionError");
    zrt::raise_new(cls, py::str("the connection to the algorithm server was lost " + what));
}

} // namespace zimra_od
