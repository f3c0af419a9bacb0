// Start and stop of the two training sessions. A start installs the
// algorithm, pulls the dataset and translates it, each by a worker whose end
// it awaits together with the session's stop signal, and then hands over to
// the class's training run. A stop either takes over from a preparation in
// progress (the preparation cancels its worker as soon as the signal comes,
// and waits for the worker's own clean-up) or releases the prepared
// algorithm; either way the agent hears of the end once, before anything is
// released, so that a slow unload or container stop never delays it.
#include "training.hpp"

#include <exception>

#include <zimra_runtime/coro.hpp>
#include <zimra_runtime/errors.hpp>
#include <zimra_runtime/job.hpp>
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/pyclass.hpp>
#include <zimra_runtime/python.hpp>

namespace zimra_machines {
namespace {

// Private fields of a training session (names as written in the class).
constexpr const char *stop_requested_field = "__stop_requested";
constexpr const char *end_reported_field = "__end_reported";

py::object private_field(py::handle self, const TrainingKind &kind, const char *member) {
    return zrt::private_attr(self, kind.session.class_name, member);
}

void set_private_field(py::handle self, const TrainingKind &kind, const char *member,
                       py::handle value) {
    zrt::set_private_attr(self, kind.session.class_name, member, value);
}

[[noreturn]] void bad_arguments(const std::string &text) { throw py::value_error(text); }

py::dict session_arguments(py::handle self) {
    py::object args = self.attr("session_args");
    if (!py::isinstance<py::dict>(args)) {
        bad_arguments(std::string("the session arguments must be an object, not ") +
                      Py_TYPE(args.ptr())->tp_name);
    }
    return py::reinterpret_borrow<py::dict>(args);
}

py::object required(const py::dict &args, const char *key, const char *inside = nullptr) {
    if (!args.contains(key)) {
        std::string name = inside ? std::string(inside) + "." + key : std::string(key);
        bad_arguments("missing session argument: " + name);
    }
    return args[key];
}

py::object optional(const py::dict &args, const char *key, py::object absent) {
    return args.contains(key) ? py::object(args[key]) : absent;
}

// {"key": k, "value": v} entries into `into`, later entries replacing
// earlier ones with the same key.
void add_entries(py::dict &into, py::handle entries, const char *argument) {
    std::string what = std::string("the session argument ") + argument +
                       " must be a list of objects with \"key\" and \"value\"";
    if (!py::isinstance<py::list>(entries)) {
        bad_arguments(what);
    }
    for (py::handle entry : entries) {
        if (!py::isinstance<py::dict>(entry)) {
            bad_arguments(what);
        }
        py::dict item = py::reinterpret_borrow<py::dict>(entry);
        if (!item.contains("key") || !item.contains("value")) {
            bad_arguments(what);
        }
        into[item["key"]] = item["value"];
    }
}

// A worker's own failure, kept in its `error` once its flag is down.
[[noreturn]] void raise_worker_failure(py::handle error, const char *work) {
    if (zrt::is_ordinary(error)) {
        zrt::raise(error);
    }
    // A cancellation or an interrupt that ended the worker is no reason to
    // stop the session's task as well: it is reported like any failure.
    zrt::raise_with_context(py::handle(PyExc_RuntimeError), error,
                            py::str(std::string(work) + " ended before it finished"));
}

// The wait of a preparation stage: until the worker's task ends or the
// session's stop signal comes, not a look once a second. Returns false when
// a stop took over meanwhile, after cancelling a worker that still ran,
// waiting for its end (whatever it was writing is gone then) and closing
// the client that nothing will ask for an algorithm now; true when the
// worker ended and no stop came. A worker that failed makes the start fail
// here.
zrt::Coro wait_for_worker(py::object self, TrainingKind kind, py::object worker,
                          const char *flag, const char *work) {
    py::object ended = co_await worker_or_stop(worker, stop_signal(self, kind.session));
    if (!zrt::truthy(ended) || !zrt::truthy(self.attr("installing")) ||
        stop_requested(self, kind)) {
        if (zrt::truthy(worker.attr(flag))) {
            co_await worker.attr("cancel")();
            co_await zrt::job_outcome(worker);
        }
        co_await release_algorithm_off_loop(self, kind.session);
        co_return false;
    }
    py::object error = py::getattr(worker, "error", py::none());
    if (!error.is_none()) {
        raise_worker_failure(error, work);
    }
    co_return true;
}

bool went_on(const py::object &waited) { return waited.cast<bool>(); }

// The session arguments a training start uses, read and checked before
// anything is set up.
struct TrainingArguments {
    py::object update_interval;
    py::object parallel_files_count;
    py::object algorithm_name;
    py::object algorithm_version;
    py::object dataset;
    py::object dataset_id;
    py::object classes;
    py::object experiment;
    py::object experiment_id;
    py::object weights;
    py::dict kwargs; // convert_to_tfjs, then the setup entries
    py::dict hyperparameters;
};

TrainingArguments read_training_arguments(py::handle self) {
    py::dict args = session_arguments(self);
    TrainingArguments read;
    read.update_interval = required(args, "update_interval");
    read.parallel_files_count = required(args, "download_parallel_files_count");
    py::object algorithm_arguments = required(args, "algorithm");
    if (!py::isinstance<py::dict>(algorithm_arguments)) {
        bad_arguments("the session argument algorithm must be an object with \"path_name\" and "
                      "\"version_path_name\"");
    }
    py::dict algorithm_entry = py::reinterpret_borrow<py::dict>(algorithm_arguments);
    read.algorithm_name = required(algorithm_entry, "path_name", "algorithm");
    read.algorithm_version = required(algorithm_entry, "version_path_name", "algorithm");
    read.dataset = required(args, "dataset");
    read.dataset_id = optional(args, "dataset_id", py::none());
    read.classes = optional(args, "classes", py::none());
    read.experiment = required(args, "experiment");
    read.experiment_id = required(args, "experiment_id");
    read.weights = required(args, "weights");
    py::object setup = required(args, "setup");
    py::object hyperparameter_entries = required(args, "hyperparameters");
    // Each becomes a folder, here or in the algorithm's training: refused
    // before any worker starts.
    py::object folder_name = zrt::global("data_config").attr("folder_name");
    folder_name(read.algorithm_name, "algorithm name");
    folder_name(read.algorithm_version, "algorithm version");
    folder_name(read.dataset, "dataset name");
    folder_name(read.experiment, "experiment");

    read.kwargs["convert_to_tfjs"] = optional(args, "convert_to_tfjs", py::bool_(false));
    add_entries(read.kwargs, setup, "setup");
    add_entries(read.hyperparameters, hyperparameter_entries, "hyperparameters");
    return read;
}

// What the algorithm installer, the dataset pull and the translation are
// told of the training.
py::dict installation_arguments(py::handle self, const TrainingKind &kind, const TrainingArguments &args) {
    py::dict installation_args;
    installation_args["algorithm_name"] = args.algorithm_name;
    installation_args["version"] = args.algorithm_version;
    installation_args["project_id"] = self.attr("project_id");
    installation_args["dataset"] = args.dataset;
    installation_args["dataset_id"] = args.dataset_id;
    installation_args["classes"] = args.classes;
    py::list weights_list;
    weights_list.append(args.weights);
    installation_args["weights"] = weights_list;
    installation_args["field_path_name"] = "computer-vision";
    installation_args["subfield_path_name"] = kind.subfield_path_name;
    return installation_args;
}

// Starts the algorithm's installation and waits for it: true when the
// start goes on.
zrt::Coro install_algorithm(py::object self, TrainingKind kind, py::dict installation_args, py::dict remote) {
    py::object installer_class = zrt::global("algorithm_setup").attr("AlgorithmInstaller");
    py::object algorithm_installer =
        kind.zip_weights
            ? installer_class(installation_args, py::arg("remote") = remote,
                              py::arg("retry") = true, py::arg("zip_weights") = true)
            : installer_class(installation_args, py::arg("remote") = remote,
                              py::arg("retry") = true);
    co_await algorithm_installer.attr("install")();
    if (stop_requested(self, kind)) {
        // The stop came while the installation was being started: it
        // found nothing to hand over to, so nothing goes on from here.
        co_await algorithm_installer.attr("cancel")();
        co_await zrt::job_outcome(algorithm_installer);
        co_await release_algorithm_off_loop(self, kind.session);
        co_return false;
    }
    self.attr("installing") = true;
    py::object waited = co_await wait_for_worker(self, kind, algorithm_installer, "installing",
                                                 "the algorithm installation");
    co_return waited;
}

// Pulls the dataset in the label format of the installed algorithm, then
// translates it, waiting for each: true when the start goes on.
zrt::Coro pull_and_translate(py::object self, TrainingKind kind, py::dict installation_args, py::dict remote,
                             py::object algorithm_name, py::object parallel_files_count) {
    py::object record = zrt::global("algorithms_persistance").attr("get")(algorithm_name);
    if (record.is_none()) {
        throw py::value_error(py::str("the algorithm {} is not installed on this machine")
                                  .format(algorithm_name)
                                  .cast<std::string>());
    }
    installation_args["label_format"] = record.attr("label_format");

    py::object dataset_setup = zrt::global("dataset_setup");
    py::object dataset_installer = dataset_setup.attr("DatasetInstaller")(
        installation_args, py::arg("remote") = remote, py::arg("retry") = true,
        py::arg("parallel_files_count") = parallel_files_count);
    co_await dataset_installer.attr("install")();
    py::object waited = co_await wait_for_worker(self, kind, dataset_installer, "installing",
                                                 "the dataset pull");
    if (!went_on(waited)) {
        co_return false;
    }

    py::object translator = dataset_setup.attr("DatasetTranslator")(
        installation_args, py::arg("remote") = remote, py::arg("retry") = true);
    co_await translator.attr("translate")();
    waited = co_await wait_for_worker(self, kind, translator, "translating", "the dataset translation");
    co_return waited;
}

// Starts the algorithm, tells the agent the session has started and
// schedules the class's training run.
zrt::Coro start_algorithm_and_train(py::object self, TrainingKind kind, TrainingArguments args,
                                    py::object channel_name) {
    self.attr("installing") = false;
    // Starting the algorithm (its container, or its code with its
    // libraries) takes a while: a STOP meanwhile is answered by stop(),
    // which releases the client; what the call brings in after that is
    // released here.
    py::object client = self.attr("client");
    py::object getting =
        on_worker_thread(client.attr("get"), args.algorithm_name, py::arg("version") = args.algorithm_version);
    py::object algorithm = co_await getting;
    if (stop_requested(self, kind)) {
        co_await release_late(self, kind.session, algorithm, client);
        co_return py::none();
    }
    self.attr("algorithm") = algorithm;
    self.attr("running") = true;
    co_await self.attr("session_started_callback")(constant(kind.session.subfield),
                                                   constant("TRAINING_SESSION"),
                                                   py::arg("channel_name") = channel_name);
    self.attr("create_task")(self.attr("start_training")(args.dataset, args.experiment_id, args.experiment,
                                                         args.hyperparameters, args.weights, args.kwargs,
                                                         args.update_interval, channel_name));
    co_return py::none();
}

// A start, step by step; returns when the training run is scheduled, a
// stop took over, or a step failed (the failure is raised).
zrt::Coro prepare_and_launch(py::object self, TrainingKind kind, py::object channel_name) {
    if (stop_requested(self, kind)) {
        co_return py::none();
    }
    co_await session_member(self, kind.session, "__notify_started")();
    if (stop_requested(self, kind)) {
        co_return py::none();
    }
    TrainingArguments args = read_training_arguments(self);
    self.attr("client") = zrt::global("Client")(py::arg("remote") = true);
    py::dict installation_args = installation_arguments(self, kind, args);
    py::dict remote = remote_callbacks(self, channel_name);

    py::object installed = co_await install_algorithm(self, kind, installation_args, remote);
    if (!went_on(installed)) {
        co_return py::none();
    }
    py::object pulled = co_await pull_and_translate(self, kind, installation_args, remote, args.algorithm_name,
                                                    args.parallel_files_count);
    if (!went_on(pulled)) {
        co_return py::none();
    }
    co_await start_algorithm_and_train(self, kind, args, channel_name);
    co_return py::none();
}

zrt::Coro training_start(py::object self, TrainingKind kind, py::object channel_name) {
    py::object failure;
    try {
        co_await prepare_and_launch(self, kind, channel_name);
    } catch (py::error_already_set &err) {
        if (!zrt::is_ordinary(err)) {
            throw;
        }
        failure = zrt::exception_of(err);
    }
    if (failure) {
        // Nothing of this session will use its client again: a new START
        // makes a new session.
        py::object release_failure;
        try {
            co_await release_algorithm_off_loop(self, kind.session);
        } catch (py::error_already_set &err) {
            if (!zrt::is_ordinary(err)) {
                throw;
            }
            release_failure = zrt::exception_of(err);
        }
        if (release_failure) {
            zrt::global("log").attr("error")(failure_text(release_failure));
        }
        py::str text = failure_text(failure);
        dated_error(text);
        co_await self.attr("send_error")(text, channel_name);
    }
    co_return py::none();
}

zrt::Coro training_stop(py::object self, TrainingKind kind, py::object channel_name) {
    set_private_field(self, kind, stop_requested_field, py::bool_(true));
    // A preparation waiting on its worker, or a metrics loop asleep between
    // two flushes, goes on at once.
    signal_stop(self, kind.session);
    bool prepared = !zrt::truthy(self.attr("installing"));
    // A preparation in progress cancels its worker itself and closes its
    // client.
    self.attr("installing") = false;
    self.attr("running") = false;
    if (claim_end_report(self, kind)) {
        co_await self.attr("session_stopped_callback")(constant(kind.session.subfield),
                                                       constant("TRAINING_SESSION"), channel_name);
        co_await session_member(self, kind.session, "__notify_stopped")();
    }
    // The platform has its answer; the release may take as long as the
    // algorithm's server and container take to go. The agent handles the
    // next frame once it is done, so a new session never meets this one's
    // algorithm still loaded.
    if (prepared) {
        co_await release_algorithm_off_loop(self, kind.session);
    }
    co_return py::none();
}

} // namespace

void training_fields(py::object self, const TrainingKind &kind) {
    self.attr("tasks") = py::list();
    self.attr("metrics") = py::list();
    self.attr("installing") = false;
    self.attr("running") = false;
    self.attr("training") = false;
    self.attr("training_error") = false;
    self.attr("status") = py::none();
    self.attr("command_prefix") = py::str("TRAINING_SESSION_EXPERIMENT_API");
    set_private_field(self, kind, stop_requested_field, py::bool_(false));
    set_private_field(self, kind, end_reported_field, py::bool_(false));
}

void define_training_lifecycle(zrt::PyClass &cls, const TrainingKind &kind) {
    TrainingKind own = kind;
    cls.def(
           "start",
           [own](py::object self, py::object channel_name) {
               return training_start(self, own, channel_name);
           },
           py::arg("channel_name") = "")
        .def(
            "stop",
            [own](py::object self, py::object channel_name) {
                return training_stop(self, own, channel_name);
            },
            py::arg("channel_name") = "");
}

bool stop_requested(py::handle self, const TrainingKind &kind) {
    return zrt::truthy(private_field(self, kind, stop_requested_field));
}

bool claim_end_report(py::handle self, const TrainingKind &kind) {
    if (zrt::truthy(private_field(self, kind, end_reported_field))) {
        return false;
    }
    set_private_field(self, kind, end_reported_field, py::bool_(true));
    return true;
}

bool is_out_of_memory(const std::string &text) {
    for (const char *sign : {"out of memory", "CUDNN_STATUS_NOT_SUPPORTED",
                             "CUDNN_STATUS_NOT_INITIALIZED"}) {
        if (text.find(sign) != std::string::npos) {
            return true;
        }
    }
    return false;
}

void out_of_memory_steps(py::handle self, const TrainingKind &kind, py::handle algorithm,
                         py::handle text) {
    auto step = [](auto &&run) {
        try {
            run();
        } catch (py::error_already_set &err) {
            if (!zrt::is_ordinary(err)) {
                throw;
            }
            zrt::global("log").attr("error")(failure_text(zrt::exception_of(err)));
        }
    };
    step([&] { session_member(self, kind.session, "__notify_out_of_memory")(text); });
    step([&] { algorithm.attr("logger").attr("close")(); });
    step([&] { release_algorithm(py::reinterpret_borrow<py::object>(self), kind.session); });
}

py::str failure_text(py::handle error) {
    py::str text(error);
    if (py::len(text) == 0) {
        return py::str(Py_TYPE(error.ptr())->tp_name);
    }
    return text;
}

} // namespace zimra_machines
