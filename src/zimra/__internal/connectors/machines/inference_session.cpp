// ObjectDetectionInferenceSession: loads an object-detection algorithm on
// this machine and serves the platform's image commands with it.
//
// Start prepares the algorithm step by step, giving the loop back at each
// status it sends and while each slow step (the installation, starting the
// algorithm, loading its weights, moving it) runs on a worker thread; a STOP
// can come in at any of those moments. Stop marks the session as stopped
// before anything else, and start looks at that mark after every await and
// then ends without another word: the platform never hears READY after
// ENDED, and the algorithm and client are released by stop, whatever stage
// start had reached (what a step still under way brings in afterwards is
// released by start).
#include "sessions.hpp"

#include <zimra_runtime/coro.hpp>
#include <zimra_runtime/errors.hpp>
#include <zimra_runtime/job.hpp>
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/names.hpp>
#include <zimra_runtime/pyclass.hpp>
#include <zimra_runtime/python.hpp>
#include <zimra_runtime/worker.hpp>

#include <chrono>

namespace zimra_machines {
namespace {

using namespace zrt::literals;

const SessionKind inference_kind{"ObjectDetectionInferenceSession", "OBJECT_DETECTION",
                             "INFERENCE_SESSION"};

// How long the command worker may go on from one command to the next before
// it lets the loop's other tasks have their turn. A quick command (its
// detection done within the worker's grace) gives the loop nothing back, and
// a turn of the loop for each would cost more than the command itself.
constexpr std::chrono::microseconds worker_turn{500};

// Where the images of the image commands come from.
constexpr const char *image_module = "zimra.computer_vision.object_detection.utils";

// The step of the command in progress that waits (a download, a decoding,
// a detection), kept while it runs so that a stop can give up on it.
constexpr zrt::Literal in_flight_field{"__in_flight"};
// Set by a stop that has given up on the step in flight; the step takes the
// mark away as it ends.
constexpr zrt::Literal given_up_field{"__given_up"};

py::object member(py::handle self, const char *name) {
    return session_member(self, inference_kind, name);
}

// The name Python gives `Member` inside the session class, made once.
template <zrt::Literal Member>
py::handle own() {
    static PyObject *const name = zrt::interned(zrt::mangle(inference_kind.class_name, Member.text).c_str());
    return name;
}

void own_fields(py::object self) {
    self.attr("tasks"_name) = py::list();
    self.attr("images"_name) = py::dict();
    self.attr("installing"_name) = false;
    self.attr("running"_name) = false;
    self.attr("status"_name) = py::none();
    self.attr("command_prefix"_name) = py::str(constant("OBJECT_DETECTION")) + py::str("_") +
                                  py::str(constant("INFERENCE_SESSION"));
    zrt::set_private_attr(self, inference_kind.class_name, "__stopped", py::bool_(false));
    // Wakes the command worker: set when a command is queued and on stop.
    zrt::set_private_attr(self, inference_kind.class_name, "__work",
                          module_global("asyncio"_name).attr("Event"_name)());
    // Set once the first stop has run to its end.
    zrt::set_private_attr(self, inference_kind.class_name, "__ended",
                          module_global("asyncio"_name).attr("Event"_name)());
    py::setattr(self, own<in_flight_field>(), py::none());
    py::setattr(self, own<given_up_field>(), py::bool_(false));
}

bool stopped(py::handle self) { return zrt::truthy(self.attr(own<"__stopped">())); }

bool raw_code() { return zrt::truthy(module_global("system"_name).attr("is_using_raw_code"_name)()); }

void info(py::handle text) { zrt::global("log").attr("info"_name)(text); }

// --- the session status the platform keeps -----------------------------------

zrt::Coro update_session_status(py::object self, py::object status) {
    py::str url = py::str(zrt::global("config").attr("API_BASE_URL"_name)) + py::str("/projects/") +
                  path_parameter(self.attr("project_id"_name)) + py::str("/inference/sessions/") +
                  path_parameter(self.attr("key"_name)) + py::str("/status/set/");
    py::dict data;
    data["status"] = status;
    // The platform may be slow to answer, or away for a while (the request
    // is retried until it answers): the agent goes on meanwhile.
    co_await post_in_order(self, inference_kind, platform_request(url, data));
    co_return py::none();
}

py::object post_status(py::handle self, const char *status) {
    return member(self, "__update_session_status")(py::str(status));
}

// self.send_status(the constant `name`, channel_name), awaitable. While the
// session's send_status is its class's own, this is what the relay awaits,
// without the relay's coroutine: every command of the queue sends one or two.
py::object send_status(py::handle self, py::handle name, py::handle channel_name) {
    py::object relay = self.attr("send_status"_name);
    if (is_own_method(relay, "send_status")) {
        return status_sending(self, inference_kind, constant(name), channel_name);
    }
    return relay(constant(name), channel_name);
}
py::object send_status(py::handle self, const char *name, py::handle channel_name) {
    return send_status(self, py::str(name), channel_name);
}

// self.send_response(IMAGE_DETECTED, detections, channel_name), awaitable; as
// send_status, without the relay's coroutine while it is the class's own.
py::object send_detections(py::handle self, py::handle detections, py::handle channel_name) {
    py::object relay = self.attr("send_response"_name);
    py::object detected = constant("IMAGE_DETECTED"_name);
    if (is_own_method(relay, "send_response")) {
        return response_sending(self, inference_kind, detected, detections, channel_name);
    }
    return relay(detected, detections, channel_name);
}

zrt::Coro connected(py::object self) {
    const char *status = "OFF";
    if (zrt::truthy(self.attr("installing"_name))) {
        status = "STARTING";
    } else if (zrt::truthy(self.attr("running"_name))) {
        status = "RUNNING";
    }
    co_await post_status(self, status);
    co_return py::none();
}

// --- start -----------------------------------------------------------------------

// The session arguments the start uses.
struct InferenceArguments {
    py::object algorithm_name;
    py::object algorithm_version;
    py::object weights;
    py::object device;
};

InferenceArguments read_inference_arguments(py::handle self) {
    py::object args = self.attr("session_args"_name);
    InferenceArguments read;
    read.algorithm_name = args[py::str("algorithm")][py::str("path_name")];
    read.algorithm_version = args[py::str("algorithm")][py::str("version_path_name")];
    read.weights = args[py::str("weights")];
    read.device = args[py::str("device")];
    return read;
}

// Each step below ends early, quietly, as soon as a stop has come in; the
// start looks at the stop mark after each.

// Installs the algorithm and its weights, waiting until the installation
// ends or a stop comes.
zrt::Coro install_algorithm(py::object self, InferenceArguments args, py::object channel_name) {
    py::dict installation_args;
    installation_args["algorithm_name"] = args.algorithm_name;
    installation_args["version"] = args.algorithm_version;
    py::list weights_list;
    weights_list.append(args.weights);
    installation_args["weights"] = weights_list;
    py::object installer = zrt::global("algorithm_setup")
                               .attr("AlgorithmInstaller"_name)(installation_args,
                                                           py::arg("remote") = remote_callbacks(self, channel_name),
                                                           py::arg("retry") = true);
    co_await installer.attr("install"_name)();
    if (!stopped(self)) {
        self.attr("installing"_name) = true;
        co_await worker_or_stop(installer, stop_signal(self, inference_kind));
    }
    if (stopped(self)) {
        if (zrt::truthy(installer.attr("installing"_name))) {
            co_await installer.attr("cancel"_name)();
            co_await zrt::job_outcome(installer);
        }
        co_return py::none();
    }
    self.attr("installing"_name) = false;
    // The installer keeps its failure; it is reported once, by start.
    py::object installation_error = py::getattr(installer, "error", py::none());
    if (!installation_error.is_none()) {
        zrt::raise(installation_error);
    }
    co_return py::none();
}

// Starts the algorithm through the client, and returns it.
zrt::Coro load_algorithm(py::object self, py::object client, InferenceArguments args, py::object channel_name) {
    co_await send_status(self, "LOADING_ALGORITHM", channel_name);
    if (stopped(self)) {
        co_return py::none();
    }
    py::object getting =
        on_worker_thread(client.attr("get"_name), args.algorithm_name, py::arg("version") = args.algorithm_version);
    py::object algorithm = co_await getting;
    if (stopped(self)) {
        // Stop has closed the client already; this algorithm came later.
        co_await release_late(self, inference_kind, algorithm, client);
        co_return py::none();
    }
    self.attr("algorithm"_name) = algorithm;
    co_await send_status(self, "ALGORITHM_LOADED", channel_name);
    co_return algorithm;
}

// Loads the weights onto the device asked for ("gpu" means CUDA, anything
// else the processor).
zrt::Coro load_weights(py::object self, py::object client, py::object algorithm, InferenceArguments args,
                       py::object channel_name) {
    co_await send_status(self, "LOADING_WEIGHTS", channel_name);
    if (stopped(self)) {
        co_return py::none();
    }
    py::str parsed_device(args.device.equal(py::str("gpu")) ? "cuda" : "cpu");
    if (raw_code()) {
        info(py::str("loading ") + py::str(args.weights) + py::str(" weights..."));
    }
    py::object loading =
        on_worker_thread(algorithm.attr("load_weights"_name), args.weights, py::arg("device") = parsed_device);
    co_await loading;
    if (stopped(self)) {
        // Stop's unload came while the weights were loading.
        co_await release_late(self, inference_kind, algorithm, client);
        co_return py::none();
    }
    if (raw_code()) {
        info(py::str(args.weights) + py::str(" weights loaded successfully"));
    }
    co_await send_status(self, "WEIGHTS_LOADED", channel_name);
    co_return py::none();
}

// Moves the algorithm to the device named "cpu" or "gpu"; any other device
// leaves it where it is.
zrt::Coro move_algorithm(py::object self, py::object client, py::object algorithm, py::object device,
                         py::object channel_name) {
    bool gpu = device.equal(py::str("gpu"));
    bool cpu = device.equal(py::str("cpu"));
    if (!cpu && !gpu) {
        co_return py::none();
    }
    co_await send_status(self, cpu ? "SENDING_ALGORITHM_TO_CPU" : "SENDING_ALGORITHM_TO_GPU", channel_name);
    if (stopped(self)) {
        co_return py::none();
    }
    py::object moving = on_worker_thread(algorithm.attr(cpu ? "to_cpu" : "to_gpu"));
    co_await moving;
    if (stopped(self)) {
        co_await release_late(self, inference_kind, algorithm, client);
        co_return py::none();
    }
    co_await send_status(self, cpu ? "ALGORITHM_SENT_TO_CPU" : "ALGORITHM_SENT_TO_GPU", channel_name);
    co_return py::none();
}

// Starts the command worker, then tells the platform and the agent that
// the session serves.
zrt::Coro begin_serving(py::object self, py::object algorithm_name, py::object channel_name) {
    self.attr("running"_name) = true;
    self.attr("create_task"_name)(self.attr("execute_commands"_name)());
    co_await post_status(self, "RUNNING");
    if (stopped(self)) {
        co_return py::none();
    }
    co_await self.attr("session_started_callback"_name)(constant("OBJECT_DETECTION"),
                                                   constant("INFERENCE_SESSION"),
                                                   py::arg("channel_name") = channel_name);
    if (stopped(self)) {
        co_return py::none();
    }
    co_await send_status(self, "READY", channel_name);
    if (raw_code()) {
        info(py::str(algorithm_name) + py::str(" ready"));
    }
    co_return py::none();
}

// The steps of start; returns early, quietly, as soon as a stop has come in.
zrt::Coro prepare_and_serve(py::object self, py::object channel_name) {
    co_await post_status(self, "STARTING");
    if (stopped(self)) {
        co_return py::none();
    }
    InferenceArguments args = read_inference_arguments(self);
    py::object client = zrt::global("Client")(py::arg("remote") = true);
    self.attr("client"_name) = client;
    co_await install_algorithm(self, args, channel_name);
    if (stopped(self)) {
        co_return py::none();
    }
    // The image commands use the image module from the first download on:
    // its libraries load here, off the loop, not in the middle of serving.
    py::object importing = on_worker_thread(zrt::lookup("importlib", "import_module"), image_module);
    co_await importing;

    py::object algorithm = co_await load_algorithm(self, client, args, channel_name);
    if (stopped(self)) {
        co_return py::none();
    }
    co_await load_weights(self, client, algorithm, args, channel_name);
    if (stopped(self)) {
        co_return py::none();
    }
    co_await move_algorithm(self, client, algorithm, args.device, channel_name);
    if (stopped(self)) {
        co_return py::none();
    }
    co_await begin_serving(self, args.algorithm_name, channel_name);
    co_return py::none();
}

zrt::Coro start(py::object self, py::object channel_name) {
    py::object failure;
    try {
        co_await prepare_and_serve(self, channel_name);
    } catch (py::error_already_set &err) {
        if (!zrt::is_ordinary(err)) {
            throw;
        }
        failure = zrt::exception_of(err);
    }
    if (!failure) {
        co_return py::none();
    }
    py::str text(failure);
    dated_error(text);
    if (stopped(self)) {
        // The platform has already heard that the session ended.
        co_return py::none();
    }
    // The notice goes out even when the platform can't take the ERROR
    // status (no stored account, say): it is the one report the user sees.
    py::object post_failure;
    try {
        co_await post_status(self, "ERROR");
    } catch (py::error_already_set &err) {
        if (!zrt::is_ordinary(err)) {
            throw;
        }
        post_failure = zrt::exception_of(err);
    }
    if (post_failure) {
        dated_error(py::str(post_failure));
    }
    co_await self.attr("send_error"_name)(text, channel_name);
    co_return py::none();
}

// --- stop ------------------------------------------------------------------------

zrt::Coro end_session(py::object self, py::object channel_name) {
    // Whatever the command in progress waits for is given up on: its late
    // outcome gets no answer (a detection still running on its thread ends
    // on its own, and its image goes once it has).
    py::object step = self.attr(own<in_flight_field>());
    if (!step.is_none() && zrt::truthy(step.attr("cancel"_name)())) {
        py::setattr(self, own<given_up_field>(), py::bool_(true));
    }
    co_await post_status(self, "STOPPING");
    // An installation in progress is cancelled by start as soon as the stop
    // signal comes; whatever start has built so far (the client, perhaps
    // the algorithm) is released below, once.
    if (zrt::truthy(self.attr("installing"_name))) {
        self.attr("installing"_name) = false;
    }
    self.attr("running"_name) = false;
    self.attr(own<"__work">()).attr("set"_name)();
    co_await post_status(self, "OFF");
    co_await self.attr("session_stopped_callback"_name)(constant("OBJECT_DETECTION"),
                                                   constant("INFERENCE_SESSION"),
                                                   py::arg("channel_name") = channel_name);
    co_await send_status(self, "ENDED", channel_name);
    // The platform has its answer; unloading the algorithm and stopping its
    // container may take as long as they take. The agent handles the next
    // frame once they are done, so a new session never meets this one's
    // algorithm still loaded.
    py::object release_failure;
    try {
        co_await release_algorithm_off_loop(self, inference_kind);
    } catch (py::error_already_set &err) {
        if (!zrt::is_ordinary(err)) {
            throw;
        }
        release_failure = zrt::exception_of(err);
    }
    if (release_failure) {
        // The session has ended all the same; the platform hears what went
        // wrong on the way out.
        py::str text(release_failure);
        dated_error(text);
        co_await self.attr("send_error"_name)(text, channel_name);
    }
    co_return py::none();
}

// A session ends once: a later stop (the agent's Ctrl-C path after a STOP
// from the platform) waits for the first one to finish and reports nothing.
zrt::Coro stop(py::object self, py::object channel_name) {
    py::object ended = member(self, "__ended");
    if (stopped(self)) {
        co_await ended.attr("wait"_name)();
        co_return py::none();
    }
    zrt::set_private_attr(self, inference_kind.class_name, "__stopped", py::bool_(true));
    signal_stop(self, inference_kind);
    py::object failure;
    try {
        co_await end_session(self, channel_name);
    } catch (...) {
        failure = zrt::current_exception_as_python();
    }
    ended.attr("set"_name)();
    if (failure) {
        zrt::raise(failure);
    }
    co_return py::none();
}

// --- the command queue ------------------------------------------------------------

// A command enters the queue once its QUEUED has gone out, so no reply to it
// can overtake that status.
zrt::Coro execute(py::object self, py::object command, py::object args, py::object channel_name) {
    py::dict entry;
    entry["command"_name] = command;
    entry["args"_name] = args;
    entry["channel_name"_name] = channel_name;
    co_await send_status(self, "QUEUED"_name, channel_name);
    self.attr("tasks"_name).attr("append"_name)(entry);
    self.attr(own<"__work">()).attr("set"_name)();
    co_return py::none();
}

void forget_image(py::handle images, py::handle channel_name, py::handle image) {
    if (images.attr("get"_name)(channel_name).is(image)) {
        images.attr("pop"_name)(channel_name);
    }
    image.attr("delete"_name)();
}

// The step in flight has ended, `pending` being what a stop would have
// cancelled. A stop's cancellation of the worker's own task (`own_task`) is
// taken back: its CancelledError, if any, has come out of the step, and only
// a cancellation from elsewhere (the loop closing) may end the worker.
void let_in_flight_go(py::handle self, py::handle pending, bool own_task) {
    py::setattr(self, own<in_flight_field>(), py::none());
    if (zrt::truthy(self.attr(own<given_up_field>()))) {
        py::setattr(self, own<given_up_field>(), py::bool_(false));
        if (own_task) {
            pending.attr("uncancel"_name)();
        }
    }
}

// Awaits `step` of the command in progress, which a stop may give up on:
// CancelledError then comes out here. A future (a detection) is given up on
// by cancelling it. A coroutine (a download, a load) runs in the awaiting
// task itself, which the stop then cancels, rather than in a task of its own
// that would cost the loop two more turns for each command.
zrt::Coro in_flight(py::object self, py::object step) {
    py::object asyncio = module_global("asyncio"_name);
    zrt::Held pending;
    bool own_task = false;
    // A coroutine (the download's, ours) is no future: asyncio is not asked.
    bool coroutine = PyCoro_CheckExact(step.ptr()) || PyObject_TypeCheck(step.ptr(), zrt::detail::coro_type());
    if (!coroutine && zrt::truthy(asyncio.attr("isfuture"_name)(step))) {
        pending = step;
    } else {
        pending = asyncio.attr("current_task"_name)();
        own_task = !pending.is_none();
        if (!own_task) {
            pending = step = asyncio.attr("ensure_future"_name)(step);
        }
    }
    py::setattr(self, own<in_flight_field>(), pending);
    py::object outcome;
    try {
        outcome = co_await step;
    } catch (...) {
        let_in_flight_go(self, pending, own_task);
        throw;
    }
    let_in_flight_go(self, pending, own_task);
    co_return outcome;
}

// image.download(retry=True), with retries: its awaitable.
py::object start_download(py::handle image) {
    return call_with_keywords(image.attr("download"_name), {py::bool_(true)}, keywords<"retry">());
}

zrt::Coro download_image(py::object self, py::object args, py::object channel_name) {
    py::object image_url = args["image_url"_name];
    py::object image = module_global("URLImage"_name)(image_url);
    py::object images = self.attr("images"_name);
    py::object replaced = images.attr("get"_name)(channel_name);
    images[channel_name] = image;
    if (!replaced.is_none()) {
        replaced.attr("delete"_name)();
    }
    try {
        py::object downloading = start_download(image);
        co_await in_flight(self, downloading);
    } catch (py::error_already_set &) {
        forget_image(images, channel_name, image);
        throw;
    }
    if (stopped(self)) {
        co_return py::none();
    }
    co_await send_status(self, "IMAGE_DOWNLOADED"_name, channel_name);
    co_return py::none();
}

zrt::Coro detect_image(py::object self, py::object args, py::object channel_name) {
    py::object images = self.attr("images"_name);
    py::object image = images.attr("get"_name)(channel_name);
    if (image.is_none()) {
        throw py::value_error(std::string("no image was downloaded on this channel: send ") +
                              std::string(py::str(constant("DOWNLOAD_IMAGE"))) + " first");
    }
    // The image is used once, whatever becomes of its detection.
    bool abandoned = false;
    try {
        py::object algorithm = py::getattr(self, "algorithm", py::none());
        if (algorithm.is_none()) {
            throw py::value_error("the algorithm is not loaded");
        }
        if (raw_code()) {
            co_await in_flight(self, image.attr("load"_name)());
        }
        // A detection given up on runs on to its end on its thread, which
        // may still read the image file: the file goes then. A quick one is
        // answered at once, with no future to await.
        zrt::WorkerCall detecting = zrt::call_in_worker_thread(
            module_global("functools"_name).attr("partial"_name)(algorithm.attr("detect"_name), image),
            image.attr("delete"_name));
        py::object detections = detecting.value;
        if (!detecting.done) {
            try {
                detections = co_await in_flight(self, detecting.value);
            } catch (py::error_already_set &err) {
                abandoned = zrt::truthy(detecting.value.attr("cancelled"_name)());
                throw;
            }
        }
        if (!stopped(self)) {
            co_await send_detections(self, detections, channel_name);
        }
    } catch (...) {
        if (abandoned) {
            if (images.attr("get"_name)(channel_name).is(image)) {
                images.attr("pop"_name)(channel_name);
            }
        } else {
            forget_image(images, channel_name, image);
        }
        throw;
    }
    forget_image(images, channel_name, image);
    co_return py::none();
}

bool given_up_by_stop(py::object self, const py::error_already_set &err) {
    if (!zrt::error_is(err, module_global("asyncio"_name).attr("CancelledError"_name)) || !stopped(self)) {
        return false;
    }
    // The worker itself being cancelled (the loop closing) is not a stop's
    // giving up on one step.
    py::object task = module_global("asyncio"_name).attr("current_task"_name)();
    return task.is_none() || py::int_(task.attr("cancelling"_name)()).cast<long>() == 0;
}

// self.download_image(args, channel_name) or self.detect_image(...): the
// class's own is run without a method call while nobody has set another.
template <zrt::Literal Name>
py::object serve_command(py::handle self, zrt::Coro (*own_command)(py::object, py::object, py::object),
                         py::handle args, py::handle channel_name) {
    using namespace zrt::literals;
    py::object method = self.attr(operator""_name<Name>());
    if (is_own_method(method, Name.text)) {
        return own_command(py::reinterpret_borrow<py::object>(self), py::reinterpret_borrow<py::object>(args),
                           py::reinterpret_borrow<py::object>(channel_name))
            .to_python();
    }
    return method(args, channel_name);
}

zrt::Coro run_command(py::object self, py::object entry) {
    py::object command = entry["command"_name];
    py::object args = entry["args"_name];
    py::object channel_name = entry["channel_name"_name];
    py::object failure;
    try {
        if (command.equal(constant("DOWNLOAD_IMAGE"_name))) {
            co_await serve_command<"download_image">(self, &download_image, args, channel_name);
        } else if (command.equal(constant("DETECT_IMAGE"_name))) {
            co_await serve_command<"detect_image">(self, &detect_image, args, channel_name);
        }
    } catch (py::error_already_set &err) {
        if (given_up_by_stop(self, err)) {
            co_return py::none();
        }
        if (!zrt::is_ordinary(err)) {
            throw;
        }
        failure = zrt::exception_of(err);
    }
    if (failure && !stopped(self)) {
        // A failed command is answered on its own channel; the queue goes on.
        py::str text(failure);
        dated_error(text);
        co_await self.attr("send_error"_name)(text, channel_name);
    }
    co_return py::none();
}

// The commands the worker has taken from the front of `tasks` and not yet
// removed. Taking the front command out of a long list moves every command
// behind it; the worker therefore takes them in order and removes all it
// has taken at once, whenever it gives the loop back (the coroutine's
// leaving): whoever looks at the queue from the loop (a stop, the agent)
// finds only what is still waiting in it. Others only ever append.
struct TakenCommands {
    zrt::Held tasks;
    Py_ssize_t count = 0;

    void remove() {
        if (count > 0 && PyList_Check(tasks.ptr()) && PyList_GET_SIZE(tasks.ptr()) >= count) {
            if (PyList_SetSlice(tasks.ptr(), 0, count, nullptr) < 0) {
                count = 0;
                throw py::error_already_set();
            }
        }
        count = 0;
    }
    // The next command of `current` (the session's list as it is now), or
    // an empty object when there is none.
    py::object next(py::handle current) {
        if (!current.is(tasks)) {
            remove();
            tasks = py::reinterpret_borrow<py::object>(current);
        }
        if (!PyList_Check(current.ptr()) || PyList_GET_SIZE(current.ptr()) <= count) {
            return py::object();
        }
        return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(current.ptr(), count++));
    }
};

zrt::Coro execute_commands(py::object self) {
    using clock = std::chrono::steady_clock;
    py::object work = self.attr(own<"__work">());
    TakenCommands taken;
    auto remove_taken = [&taken] { taken.remove(); };
    zrt::on_leaving(remove_taken);
    auto turn_ends = clock::now() + worker_turn;
    // A stop ends the queue at once, before it has cleared `running`.
    while (zrt::truthy(self.attr("running"_name)) && !stopped(self)) {
        py::object entry = taken.next(self.attr("tasks"_name));
        if (!entry) {
            work.attr("clear"_name)();
            co_await work.attr("wait"_name)();
            turn_ends = clock::now() + worker_turn;
            continue;
        }
        co_await run_command(self, entry);
        // One command at a time, but other tasks get their turn in between.
        if (clock::now() >= turn_ends) {
            co_await module_global("asyncio"_name).attr("sleep"_name)(0);
            turn_ends = clock::now() + worker_turn;
        }
    }
    co_return py::none();
}

} // namespace

void register_inference_session(py::module_ &m) {
    zrt::PyClass cls(m, inference_kind.class_name);
    define_session_frame(cls, inference_kind, &own_fields);
    cls.def("connected", &connected)
        .def("start", &start, py::arg("channel_name") = "")
        .def("stop", &stop, py::arg("channel_name") = "")
        .def_private("__update_session_status", &update_session_status, py::arg("status"))
        .def("execute", &execute, py::arg("command"), py::arg("args"), py::arg("channel_name"))
        .def("execute_commands", &execute_commands)
        .def("download_image", &download_image, py::arg("args"), py::arg("channel_name"))
        .def("detect_image", &detect_image, py::arg("args"), py::arg("channel_name"));
    note_own_method(cls, "download_image");
    note_own_method(cls, "detect_image");
}

} // namespace zimra_machines
