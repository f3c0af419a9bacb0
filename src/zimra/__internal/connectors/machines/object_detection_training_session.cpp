// ObjectDetectionTrainingSession: trains an object-detection algorithm on a
// platform dataset and reports its progress and metrics to the platform.
//
// From a local code folder (raw-code mode) the training call runs in a
// thread of its own while a task on the loop posts the logger's metrics
// every update interval; otherwise the algorithm gives a stream of metrics
// that the loop sends over the WebSocket one by one, each awaited on a
// worker thread (the next entry comes when the server has one).
#include "training.hpp"

#include <zimra_runtime/coro.hpp>
#include <zimra_runtime/errors.hpp>
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/pyclass.hpp>
#include <zimra_runtime/python.hpp>
#include <zimra_runtime/worker.hpp>

namespace zimra_machines {
namespace {

const TrainingKind od_training{
    {"ObjectDetectionTrainingSession", "OBJECT_DETECTION", "TRAINING_SESSION"},
    "object-detection",
    false};

void own_fields(py::object self) { training_fields(self, od_training); }

// What a raw-code run keeps apart from the session's `algorithm`, which a
// stop lets go of while the run still goes on: the algorithm object for the
// training thread (handed over once) and its logger for the metrics task.
constexpr const char *thread_algorithm_field = "__thread_algorithm";
constexpr const char *run_logger_field = "__run_logger";

py::object kept(py::handle self, const char *field) {
    std::string name = zrt::mangle(od_training.session.class_name, field);
    return py::getattr(self, name.c_str(), py::none());
}

void keep(py::handle self, const char *field, py::handle value) {
    zrt::set_private_attr(self, od_training.session.class_name, field, value);
}

// The kept one, or else the session's own (when called outside a run).
py::object run_algorithm(py::handle self) {
    py::object algorithm = kept(self, thread_algorithm_field);
    if (algorithm.is_none()) {
        return self.attr("algorithm");
    }
    keep(self, thread_algorithm_field, py::none());
    return algorithm;
}

py::object run_logger(py::handle self) {
    py::object logger = kept(self, run_logger_field);
    return logger.is_none() ? py::object(self.attr("algorithm").attr("logger")) : logger;
}

bool is_keyboard_interrupt(const py::error_already_set &err) {
    return zrt::error_is(err, PyExc_KeyboardInterrupt);
}

void drop_summary(py::handle entry, bool print_it) {
    if (!py::isinstance<py::dict>(entry) || !entry.contains("summary")) {
        return;
    }
    py::object summary = entry.attr("pop")("summary");
    if (print_it) {
        py::print(summary);
    }
}

zrt::Coro stream_metrics(py::object self, py::object algorithm, py::object dataset,
                         py::object experiment, py::object hyperparameters, py::object weights,
                         py::object kwargs) {
    py::object starting = on_worker_thread(algorithm.attr("train"), dataset, experiment, hyperparameters,
                                   weights, py::arg("epochs") = kwargs["epochs"],
                                   py::arg("batch_size") = kwargs["batch_size"],
                                   py::arg("device") = kwargs["device"]);
    py::object stream = co_await starting;
    py::object entries = py::iter(stream);
    // What next() gives back once the stream has ended.
    py::object end = zrt::lookup("builtins", "object")();
    py::object next = zrt::lookup("builtins", "next");
    for (;;) {
        py::object waiting = on_worker_thread(next, entries, end);
        py::object entry = co_await waiting;
        if (entry.is(end)) {
            break;
        }
        drop_summary(entry, true);
        co_await self.attr("send_metrics_update")(entry);
    }
    co_return py::none();
}

void start_threaded_training(py::object self, py::object algorithm, py::object dataset,
                             py::object experiment_id, py::object experiment,
                             py::object hyperparameters, py::object weights, py::object kwargs,
                             py::object update_interval) {
    kwargs["code_path"] = algorithm.attr("get_code_path")();
    py::object token = zrt::global("user_auth").attr("get_authorization_token")();
    py::object logger = zrt::global("ObjectDetectionLogger")(
        self.attr("create_task"), token, self.attr("project_id"), self.attr("key"), experiment_id,
        py::arg("upload_tfjs") = kwargs["convert_to_tfjs"]);
    algorithm.attr("set_logger")(logger);
    keep(self, thread_algorithm_field, algorithm);
    keep(self, run_logger_field, logger);
    self.attr("training") = true;
    self.attr("create_task")(self.attr("handle_training_metrics")(update_interval));
    py::print();
    // Not a daemon and never joined: the process stays up until the training
    // call returns.
    zrt::python_thread(self.attr("threaded_train"),
                       py::make_tuple(dataset, experiment, hyperparameters, weights, kwargs), py::bool_(false))
        .attr("start")();
}

zrt::Coro start_training(py::object self, py::object dataset, py::object experiment_id,
                         py::object experiment, py::object hyperparameters, py::object weights,
                         py::object kwargs, py::object update_interval, py::object channel_name) {
    // A stop between the end of the start and this task: nothing trains.
    if (stop_requested(self, od_training)) {
        co_return py::none();
    }
    try {
        py::object algorithm = self.attr("algorithm");
        if (zrt::truthy(zrt::global("system").attr("is_using_raw_code")())) {
            start_threaded_training(self, algorithm, dataset, experiment_id, experiment,
                                    hyperparameters, weights, kwargs, update_interval);
        } else {
            co_await stream_metrics(self, algorithm, dataset, experiment, hyperparameters, weights,
                                    kwargs);
        }
    } catch (py::error_already_set &err) {
        // Ctrl-C ends the run quietly; the agent's loop goes on.
        if (!is_keyboard_interrupt(err)) {
            throw;
        }
    }
    co_return py::none();
}

// The body of the training thread. The flags it writes are single
// attribute stores made under the interpreter lock, so the loop reads each
// one whole; it never awaits anything of the loop.
void threaded_train(py::object self, py::object dataset, py::object experiment,
                    py::object hyperparameters, py::object weights, py::object kwargs) {
    py::object algorithm = run_algorithm(self);
    py::object failure;
    try {
        algorithm.attr("train")(dataset, experiment, hyperparameters, weights, kwargs);
        algorithm.attr("logger").attr("close")();
        self.attr("training") = false;
    } catch (py::error_already_set &err) {
        if (!zrt::is_ordinary(err)) {
            self.attr("training_error") = true;
            throw;
        }
        failure = zrt::exception_of(err);
    }
    if (!failure) {
        return;
    }
    // The failure flag comes last, after the out-of-memory notice, and
    // also when a step before it fails.
    try {
        py::str text = failure_text(failure);
        zrt::global("log").attr("error")(text);
        if (is_out_of_memory(text.cast<std::string>())) {
            out_of_memory_steps(self, od_training, algorithm, text);
        }
    } catch (...) {
        self.attr("training_error") = true;
        throw;
    }
    self.attr("training_error") = true;
}

zrt::Coro send_logger_metrics(py::object self) {
    py::object logger = run_logger(self);
    py::object lock = logger.attr("lock");
    py::object metrics;
    // The training thread appends under the same lock: the list taken here
    // gets no entry after it was taken, and the new one misses none.
    lock.attr("acquire")();
    try {
        py::object buffer = logger.attr("buffer");
        if (zrt::truthy(buffer)) {
            metrics = buffer;
            logger.attr("buffer") = py::list();
        }
    } catch (...) {
        lock.attr("release")();
        throw;
    }
    lock.attr("release")();
    if (!metrics) {
        co_return py::none();
    }
    for (py::handle entry : metrics) {
        drop_summary(entry, false);
    }
    try {
        co_await self.attr("post_metrics_update")(metrics);
    } catch (py::error_already_set &err) {
        // The entries of this flush are lost; the run goes on.
        if (!zrt::is_ordinary(err)) {
            throw;
        }
    }
    co_return py::none();
}

bool flag(py::handle self, const char *name) { return zrt::truthy(self.attr(name)); }

// Sleeps `seconds`, or less when the session stops meanwhile.
zrt::Coro sleep_unless_stopped(py::object self, py::object seconds) {
    py::list stopped;
    stopped.append(stop_signal(self, od_training.session));
    py::object sleeping = zrt::global("asyncio").attr("wait")(stopped, py::arg("timeout") = seconds);
    co_await sleeping;
    co_return py::none();
}

zrt::Coro handle_training_metrics(py::object self, py::object update_interval) {
    while (flag(self, "running") && flag(self, "training") && !flag(self, "training_error")) {
        co_await self.attr("send_logger_metrics")();
        if (!flag(self, "training_error")) {
            co_await sleep_unless_stopped(self, update_interval);
        }
    }
    co_await self.attr("send_logger_metrics")();
    keep(self, run_logger_field, py::none());
    // After a stop the agent has heard of the end already, and may hold a
    // new session by now: only the first report goes out.
    if (claim_end_report(self, od_training)) {
        co_await self.attr("session_stopped_callback")(constant("OBJECT_DETECTION"),
                                                       constant("TRAINING_SESSION"));
        if (!flag(self, "training_error")) {
            co_await session_member(self, od_training.session, "__notify_experiment_finished")();
        }
    }
    py::object system = zrt::global("system");
    if (zrt::truthy(system.attr("is_inside_gcloud_vm")())) {
        py::object deleting = on_worker_thread(system.attr("delete_gcloud_vm"));
        co_await deleting;
    }
    co_return py::none();
}

} // namespace

void register_object_detection_training_session(py::module_ &m) {
    zrt::PyClass cls(m, od_training.session.class_name);
    define_session_frame(cls, od_training.session, &own_fields);
    define_training_lifecycle(cls, od_training);
    cls.def("start_training", &start_training, py::arg("dataset"), py::arg("experiment_id"),
            py::arg("experiment"), py::arg("hyperparameters"), py::arg("weights"),
            py::arg("kwargs"), py::arg("update_interval"), py::arg("channel_name"))
        .def("threaded_train", &threaded_train, py::arg("dataset"), py::arg("experiment"),
             py::arg("hyperparameters"), py::arg("weights"), py::arg("kwargs"))
        .def("handle_training_metrics", &handle_training_metrics, py::arg("update_interval"))
        .def("send_logger_metrics", &send_logger_metrics);
}

} // namespace zimra_machines
