// OCRTrainingSession: trains an OCR algorithm on a platform dataset and
// reports its progress and metrics to the platform.
//
// The training call runs on a worker thread while a task on the loop awaits
// it; the OCR logger posts metrics meanwhile from inside the call, by
// handing the session's post to the loop and waiting for it there.
#include "training.hpp"

#include <zimra_runtime/coro.hpp>
#include <zimra_runtime/errors.hpp>
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/port.hpp>
#include <zimra_runtime/pyclass.hpp>
#include <zimra_runtime/python.hpp>
#include <zimra_runtime/worker.hpp>

namespace zimra_machines {
namespace {

const TrainingKind ocr_training{{"OCRTrainingSession", "OCR", "TRAINING_SESSION"}, "ocr", true};

void own_fields(py::object self) { training_fields(self, ocr_training); }

// The logger's way of running a post to its end: from the training's
// worker thread the post goes to the loop, and that thread waits for it;
// on the loop's own thread the session's run_until_complete runs it nested.
py::object run_on_loop(py::object run_until_complete) {
    py::object loop = zrt::global("asyncio").attr("get_running_loop")();
    std::shared_ptr<zrt::LoopPort> port = zrt::port_of(loop);
    py::object loop_thread = zrt::global("threading").attr("get_ident")();
    return py::cpp_function(
        [port, loop_thread, run_until_complete](py::object coroutine) -> py::object {
            if (zrt::global("threading").attr("get_ident")().equal(loop_thread)) {
                return run_until_complete(coroutine);
            }
            return zrt::wait_on_loop(*port, coroutine);
        },
        py::name("run_until_complete"), py::arg("coroutine"));
}

zrt::Coro start_training(py::object self, py::object dataset, py::object experiment_id,
                         py::object experiment, py::object hyperparameters, py::object weights,
                         py::object kwargs, py::object update_interval, py::object channel_name) {
    // A stop between the end of the start and this task: nothing trains.
    if (stop_requested(self, ocr_training)) {
        co_return py::none();
    }
    try {
        py::object algorithm = self.attr("algorithm");
        kwargs["code_path"] = algorithm.attr("get_code_path")();
        py::object token = zrt::global("user_auth").attr("get_authorization_token")();
        py::object logger = zrt::global("OCRLogger")(
            run_on_loop(self.attr("run_until_complete")), self.attr("post_metrics_update"), token,
            self.attr("project_id"), self.attr("key"), experiment_id,
            py::arg("update_interval") = update_interval);
        algorithm.attr("set_logger")(logger);
        self.attr("create_task")(
            self.attr("train")(dataset, experiment, hyperparameters, weights, kwargs));
    } catch (py::error_already_set &err) {
        // Ctrl-C ends the run quietly; the agent's loop goes on.
        if (!zrt::error_is(err, PyExc_KeyboardInterrupt)) {
            throw;
        }
    }
    co_return py::none();
}

// The training call and the logger's close, on the worker thread.
void train_and_close(py::object algorithm, py::object dataset, py::object experiment,
                     py::object hyperparameters, py::object weights, py::object kwargs) {
    algorithm.attr("train")(dataset, experiment, hyperparameters, weights, kwargs);
    algorithm.attr("logger").attr("close")();
}

zrt::Coro train(py::object self, py::object dataset, py::object experiment,
                py::object hyperparameters, py::object weights, py::object kwargs) {
    if (stop_requested(self, ocr_training)) {
        co_return py::none();
    }
    // Kept here: a stop lets go of the session's `algorithm` while the
    // training call may still be on the stack.
    py::object algorithm = self.attr("algorithm");
    py::object failure;
    try {
        py::object training = on_worker_thread(py::cpp_function(&train_and_close), algorithm, dataset,
                                       experiment, hyperparameters, weights, kwargs);
        co_await training;
        // After a stop the agent has heard of the end already, and may hold
        // a new session by now: only the first report goes out.
        if (claim_end_report(self, ocr_training)) {
            co_await self.attr("session_stopped_callback")(constant("OCR"),
                                                           constant("TRAINING_SESSION"));
            co_await session_member(self, ocr_training.session, "__notify_experiment_finished")();
        }
        py::object system = zrt::global("system");
        if (zrt::truthy(system.attr("is_inside_gcloud_vm")())) {
            py::object deleting = on_worker_thread(system.attr("delete_gcloud_vm"));
            co_await deleting;
        }
    } catch (py::error_already_set &err) {
        if (!zrt::is_ordinary(err)) {
            throw;
        }
        failure = zrt::exception_of(err);
    }
    if (failure) {
        py::str text = failure_text(failure);
        zrt::global("log").attr("error")(text);
        if (is_out_of_memory(text.cast<std::string>())) {
            py::object self_ = self;
            py::cpp_function release([self_, algorithm, text]() {
                out_of_memory_steps(self_, ocr_training, algorithm, text);
            });
            py::object releasing = zrt::in_worker_thread(release);
            co_await releasing;
        }
    }
    co_return py::none();
}

} // namespace

void register_ocr_training_session(py::module_ &m) {
    zrt::PyClass cls(m, ocr_training.session.class_name);
    define_session_frame(cls, ocr_training.session, &own_fields);
    define_training_lifecycle(cls, ocr_training);
    cls.def("start_training", &start_training, py::arg("dataset"), py::arg("experiment_id"),
            py::arg("experiment"), py::arg("hyperparameters"), py::arg("weights"),
            py::arg("kwargs"), py::arg("update_interval"), py::arg("channel_name"))
        .def("train", &train, py::arg("dataset"), py::arg("experiment"),
             py::arg("hyperparameters"), py::arg("weights"), py::arg("kwargs"));
}

} // namespace zimra_machines
