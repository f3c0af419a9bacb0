// Training on the algorithm server: one Socket.IO client per run sends the
// "train" request, and TrainingIterator hands the metrics the server sends
// back to the program, oldest first, until the run ends.
#include "algorithm.hpp"

#include <zimra_runtime/errors.hpp>
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/pyclass.hpp>
#include <zimra_runtime/python.hpp>
#include <zimra_runtime/wait.hpp>

namespace zimra_od {
namespace {

using namespace pybind11::literals;

// --- TrainingIterator ------------------------------------------------------

void init(py::object self, py::object field_name, py::object subfield_name, py::object algorithm_name,
          py::object sio) {
    // `training` starts false, which take() reads as a finished run once the buffer is empty. The
    // stream must therefore not be consumed before start() has been called.
    self.attr("field_name") = field_name;
    self.attr("subfield_name") = subfield_name;
    self.attr("algorithm_name") = algorithm_name;
    self.attr("sio") = sio;
    self.attr("buffer") = py::list();
    self.attr("training") = false;
    self.attr("error_message") = "";
    attach_exchange(self, training_iterator_class);
}

void notify(py::handle self) { exchange_of(self, training_iterator_class)->notify(); }

void start(py::object self) {
    self.attr("training") = true;
    notify(self);
}

// Leaves the buffer and error_message alone: take() first hands out what is still waiting and then
// ends the sequence.
void stop(py::object self) {
    self.attr("training") = false;
    notify(self);
}

void error(py::object self, py::object message) {
    // The message first: a consumer that sees training end finds it stored.
    self.attr("error_message") = message;
    self.attr("training") = false;
    notify(self);
}

// Stores the payload before notifying, so the consumer woken by it finds the buffer filled.
void add_metrics(py::object self, py::object metrics) {
    self.attr("buffer").attr("append")(metrics);
    notify(self);
}

// The sequence of get_metrics: payloads as they arrive while the run goes
// on; a reported error ends it with TrainingError, a lost connection with the
// client's connection error.
class MetricsStream : public IteratorStream<MetricsStream> {
public:
    explicit MetricsStream(py::object iterator) : IteratorStream(std::move(iterator), training_iterator_class) {}

    py::object take() {
        py::object self = iterator_;
        for (;;) {
            // Taken before the buffer and flags are looked at, so a change made between those
            // checks and the wait ends the wait at once.
            std::uint64_t seen = exchange_->generation();
            // What the server sent before it reported the end (or an error)
            // is handed out first: the end never drops a payload that came.
            py::object buffer = self.attr("buffer");
            if (py::len(buffer) > 0) {
                return buffer.attr("pop")(0);
            }
            if (!zrt::truthy(self.attr("training"))) {
                // Marks the stream finished before anything below can throw; next() and the
                // destructor then leave it alone instead of releasing it a second time.
                done_ = true;
                py::object message = self.attr("error_message");
                if (zrt::truthy(message)) {
                    error_line(message);
                }
                // Runs for a finished and a failed run alike, and before the raise, so the
                // connection is closed by the time the program sees TrainingError. If the error
                // handler has already claimed the disconnect, this does nothing.
                disconnect_quietly(*exchange_, self.attr("sio"));
                if (zrt::truthy(message)) {
                    py::object training_error = zrt::global("exceptions").attr("TrainingError");
                    zrt::raise_new(training_error, message);
                }
                zrt::global("log").attr("info")(py::str(self.attr("algorithm_name")) + py::str(" finished training"),
                                                "start"_a = "\n");
                throw py::stop_iteration();
            }
            // Looked at only while the run counts as going on and the buffer is empty. A server
            // that reports the end and then drops the connection is therefore not taken for a lost
            // one.
            if (exchange_->lost_for_good()) {
                release();
                raise_connection_lost("before training finished");
            }
            exchange_->wait(seen, wait_slice);
            zrt::check_signals();
        }
    }

};

// Streams of the same iterator draw from one buffer, so a payload goes to whichever of them takes
// it first.
py::object get_metrics(py::object self) { return py::cast(std::make_unique<MetricsStream>(self)); }

// --- train -------------------------------------------------------------------

void set_training(bool value) { zrt::this_module().attr("training") = value; }

// Blocks until the request has been sent, has failed, or the connection is lost, then returns the
// metrics stream. Events arrive on the client's threads and reach the caller through the
// iterator's buffer and the exchange.
py::object train(py::object self, py::object dataset, py::object experiment, py::object hyperparameters,
                 py::object weights, py::kwargs kwargs) {
    // The client does not reconnect, so a disconnect is final and the handler below can mark the
    // exchange as lost.
    py::object sio = new_client();
    // Done before connecting, so that even the first messages pass through the ordering wrapper.
    deliver_in_order(sio);
    py::object training_iterator = zrt::global(training_iterator_class)(
        self.attr("field_name"), self.attr("subfield_name"), self.attr("algorithm_name"), sio);
    // A flag on the module, shared by all runs in the process. The stream does not consult it; it
    // goes by the `training` field of its own iterator.
    set_training(false);
    ExchangePtr exchange = exchange_of(training_iterator, training_iterator_class);
    py::dict extra(kwargs);
    // Weak references: the iterator holds the client, the client these handlers.
    py::object client = py::weakref(sio);
    py::object buffer = py::weakref(training_iterator);
    // Passes an event on to the iterator by method name. Once the iterator has been collected the
    // weak reference yields None and a late event is dropped.
    auto forward = [buffer](const char *method, py::tuple args) {
        py::object iterator = buffer();
        if (!iterator.is_none()) {
            iterator.attr(method)(*args);
        }
    };

    // sio.event registers a handler under its function name, so the py::name given to each one is
    // the event it answers and must match the server's spelling exactly, "error_ocurred" included.
    on(sio, py::cpp_function(
                [exchange, client, buffer, self, dataset, experiment, hyperparameters, weights, extra](py::args) {
                    try {
                        info(py::str("new training session:"));
                        info(py::str("- dataset = ") + py::str(dataset));
                        info(py::str("- weights = ") + py::str(weights));
                        for (auto item : extra) {
                            info(py::str("- ") + py::str(item.first) + py::str(" = ") + py::str(item.second));
                        }
                        info(py::str("started training ") + py::str(self.attr("algorithm_name")));
                        info(py::str("waiting for training metrics..."));
                        py::dict request;
                        request["dataset"] = dataset;
                        request["experiment"] = experiment;
                        request["hyperparameters"] = hyperparameters;
                        request["weights"] = weights;
                        // Extra keywords travel under a key of their own and cannot overwrite the
                        // fields above: epochs=5 arrives as {"kwargs": {"epochs": 5}}.
                        request["kwargs"] = extra;
                        client().attr("emit")("train", request);
                        py::object iterator = buffer();
                        if (!iterator.is_none()) {
                            // Must come before ready_ is set. train() returns the stream as soon
                            // as it sees ready_, and a consumer finding `training` still false
                            // would take the run for finished.
                            iterator.attr("start")();
                        }
                        set_training(true);
                        exchange->set(&Exchange::ready_);
                    } catch (py::error_already_set &err) {
                        // An exception thrown here would stay on the client's thread; storing it
                        // lets the waiting train() raise it to the caller.
                        exchange->fail(zrt::exception_of(err));
                        disconnect_later(*exchange, client());
                    }
                },
                py::name("connect")));
    on(sio, py::cpp_function(
                [forward, exchange, client](py::args args) {
                    py::object message = reported_error_text(args);
                    // Forwarded before the disconnect is started: `training` is then already false
                    // when the connection goes, so the consumer gets TrainingError with this
                    // message and not a connection error.
                    forward("error", py::make_tuple(message));
                    disconnect_later(*exchange, client());
                    py::object training_error = zrt::global("exceptions").attr("TrainingError");
                    // Raised on the client's thread, where the program's own code does not catch
                    // it. The exception the program sees is the one take() builds from the stored
                    // message.
                    zrt::raise_new(training_error, message);
                },
                py::name("error_ocurred")));
    on(sio, py::cpp_function(
                [forward](py::args args) {
                    // Only the first argument is kept. An event without arguments is buffered as
                    // None, so the consumer receives a None item instead of the event being lost.
                    forward("add_metrics", py::make_tuple(args.size() > 0 ? py::object(args[0]) : py::none()));
                },
                py::name("new_metrics")));
    // Does not disconnect: take() closes the connection after the remaining metrics have been
    // handed out.
    on(sio, py::cpp_function([forward](py::args) { forward("stop", py::tuple()); }, py::name("finished_training")));
    on(sio, py::cpp_function([exchange](py::args) { exchange->mark_lost(); }, py::name("disconnect")));

    // The handlers are registered above because "connect" can fire before this call returns. A
    // failure to connect leaves from here unchanged, outside the try block that cleans up.
    sio.attr("connect")(self.attr("base_url"));
    try {
        exchange->wait_until(
            [&] { return exchange->get(&Exchange::ready_) || exchange->failure() || exchange->lost_for_good(); });
        if (exchange->failure()) {
            exchange->raise_failure();
        }
        // With no failure stored and no request sent, the wait can only have ended through a lost
        // connection. If ready_ is set, it wins over a loss, and metrics already received can
        // still be read from the stream.
        if (!exchange->get(&Exchange::ready_)) {
            raise_connection_lost("before training started");
        }
    } catch (...) {
        disconnect_quietly(*exchange, sio);
        throw;
    }
    // The stream holds the iterator, which holds the client, so the run stays connected while the
    // caller keeps the stream; dropping it closes the connection.
    return training_iterator.attr("get_metrics")();
}

} // namespace

void register_training_iterator(py::module_ &m) {
    py::class_<MetricsStream>(m, "_MetricsStream", "The metrics of a training run.")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &MetricsStream::next)
        .def("close", &MetricsStream::close);

    zrt::PyClass cls(m, training_iterator_class);
    cls.def("__init__", &init, py::arg("field_name"), py::arg("subfield_name"), py::arg("algorithm_name"),
            py::arg("sio"))
        .def("start", &start)
        .def("stop", &stop)
        .def("error", &error, py::arg("message"))
        .def("add_metrics", &add_metrics, py::arg("metrics"))
        .def("get_metrics", &get_metrics);
}

void register_training(zrt::PyClass &algorithm, py::module_ &m) {
    // One mapping, made once, for every call that gives no hyperparameters.
    py::dict no_hyperparameters;
    // train ends in py::kwargs, so keywords other than the four named here are accepted and
    // forwarded to the server rather than rejected.
    algorithm.def("train", &train, py::arg("dataset"), py::arg("experiment"),
                  py::arg("hyperparameters") = no_hyperparameters, py::arg("weights") = "");
}

} // namespace zimra_od
