// ObjectDetectionInferenceSession: loads an object-detection algorithm on
// this machine and serves the platform's image commands with it.
//
// Start prepares the algorithm step by step, giving the loop back at each
// status it sends; a STOP can come in at any of those moments. Stop marks
// the session as stopped before anything else, and start looks at that mark
// after every await and then ends without another word: the platform never
// hears READY after ENDED, and the algorithm and client are released once,
// by stop, whatever stage start had reached.
#include "sessions.hpp"

namespace zimra_machines {
namespace {

const SessionKind inference_kind{"ObjectDetectionInferenceSession", "OBJECT_DETECTION",
                             "INFERENCE_SESSION"};

// How often start looks at a running installation.
constexpr double installation_poll_seconds = 1.0;

py::object member(py::handle self, const char *name) {
    return session_member(self, inference_kind, name);
}

void own_fields(py::object self) {
    self.attr("tasks") = py::list();
    self.attr("images") = py::dict();
    self.attr("installing") = false;
    self.attr("running") = false;
    self.attr("status") = py::none();
    self.attr("command_prefix") = py::str(constant("OBJECT_DETECTION")) + py::str("_") +
                                  py::str(constant("INFERENCE_SESSION"));
    zrt::set_private_attr(self, inference_kind.class_name, "__stopped", py::bool_(false));
    // Wakes the command worker: set when a command is queued and on stop.
    zrt::set_private_attr(self, inference_kind.class_name, "__work",
                          zrt::global("asyncio").attr("Event")());
    // Set once the first stop has run to its end.
    zrt::set_private_attr(self, inference_kind.class_name, "__ended",
                          zrt::global("asyncio").attr("Event")());
}

bool stopped(py::handle self) { return zrt::truthy(member(self, "__stopped")); }

bool raw_code() { return zrt::truthy(zrt::global("system").attr("is_using_raw_code")()); }

void info(py::handle text) { zrt::global("log").attr("info")(text); }

// --- the session status the platform keeps -----------------------------------

zrt::Coro update_session_status(py::object self, py::object status) {
    py::str url = py::str(zrt::global("config").attr("API_BASE_URL")) + py::str("/projects/") +
                  path_parameter(self.attr("project_id")) + py::str("/inference/sessions/") +
                  path_parameter(self.attr("key")) + py::str("/status/set/");
    py::dict data;
    data["status"] = status;
    py::object request = zrt::global("HttpRequest")(url, py::arg("data") = data,
                                                    py::arg("with_auth") = true,
                                                    py::arg("retry") = true);
    request.attr("post")();
    co_return py::none();
}

py::object post_status(py::handle self, const char *status) {
    return member(self, "__update_session_status")(py::str(status));
}

py::object send_status(py::handle self, const char *name, py::handle channel_name) {
    return self.attr("send_status")(constant(name), channel_name);
}

zrt::Coro connected(py::object self) {
    const char *status = "OFF";
    if (zrt::truthy(self.attr("installing"))) {
        status = "STARTING";
    } else if (zrt::truthy(self.attr("running"))) {
        status = "RUNNING";
    }
    co_await post_status(self, status);
    co_return py::none();
}

// --- start -----------------------------------------------------------------------

// The steps of start; returns early, quietly, as soon as a stop has come in.
zrt::Coro prepare_and_serve(py::object self, py::object channel_name) {
    co_await post_status(self, "STARTING");
    if (stopped(self)) {
        co_return py::none();
    }
    py::object args = self.attr("session_args");
    py::object algorithm_name = args[py::str("algorithm")][py::str("path_name")];
    py::object algorithm_version = args[py::str("algorithm")][py::str("version_path_name")];
    py::object weights = args[py::str("weights")];
    py::object device = args[py::str("device")];

    py::object client = zrt::global("Client")(py::arg("remote") = true);
    self.attr("client") = client;

    py::dict installation_args;
    installation_args["algorithm_name"] = algorithm_name;
    installation_args["version"] = algorithm_version;
    py::list weights_list;
    weights_list.append(weights);
    installation_args["weights"] = weights_list;
    py::dict remote;
    remote["send_status"] = self.attr("send_status");
    remote["send_download_progress"] = self.attr("send_download_progress");
    remote["send_error"] = self.attr("send_error");
    remote["channel_name"] = channel_name;

    py::object installer = zrt::global("algorithm_setup")
                               .attr("AlgorithmInstaller")(installation_args,
                                                           py::arg("remote") = remote,
                                                           py::arg("retry") = true);
    co_await installer.attr("install")();
    if (stopped(self)) {
        co_await installer.attr("cancel")();
        co_return py::none();
    }
    self.attr("installing") = true;
    while (zrt::truthy(installer.attr("installing"))) {
        if (!zrt::truthy(self.attr("installing")) || stopped(self)) {
            co_await installer.attr("cancel")();
            co_return py::none();
        }
        co_await zrt::global("asyncio").attr("sleep")(installation_poll_seconds);
    }
    if (stopped(self)) {
        co_return py::none();
    }
    self.attr("installing") = false;
    // The installer keeps its failure; it is reported once, below.
    py::object installation_error = py::getattr(installer, "error", py::none());
    if (!installation_error.is_none()) {
        zrt::raise(installation_error);
    }

    co_await send_status(self, "LOADING_ALGORITHM", channel_name);
    if (stopped(self)) {
        co_return py::none();
    }
    py::object algorithm =
        client.attr("get")(algorithm_name, py::arg("version") = algorithm_version);
    self.attr("algorithm") = algorithm;
    co_await send_status(self, "ALGORITHM_LOADED", channel_name);
    if (stopped(self)) {
        co_return py::none();
    }

    co_await send_status(self, "LOADING_WEIGHTS", channel_name);
    if (stopped(self)) {
        co_return py::none();
    }
    bool gpu = device.equal(py::str("gpu"));
    bool cpu = device.equal(py::str("cpu"));
    py::str parsed_device(gpu ? "cuda" : "cpu");
    if (raw_code()) {
        info(py::str("loading ") + py::str(weights) + py::str(" weights..."));
    }
    algorithm.attr("load_weights")(weights, py::arg("device") = parsed_device);
    if (raw_code()) {
        info(py::str(weights) + py::str(" weights loaded successfully"));
    }
    co_await send_status(self, "WEIGHTS_LOADED", channel_name);
    if (stopped(self)) {
        co_return py::none();
    }

    if (cpu || gpu) {
        co_await send_status(self, cpu ? "SENDING_ALGORITHM_TO_CPU" : "SENDING_ALGORITHM_TO_GPU",
                             channel_name);
        if (stopped(self)) {
            co_return py::none();
        }
        algorithm.attr(cpu ? "to_cpu" : "to_gpu")();
        co_await send_status(self, cpu ? "ALGORITHM_SENT_TO_CPU" : "ALGORITHM_SENT_TO_GPU",
                             channel_name);
        if (stopped(self)) {
            co_return py::none();
        }
    }

    self.attr("running") = true;
    self.attr("create_task")(self.attr("execute_commands")());
    co_await post_status(self, "RUNNING");
    if (stopped(self)) {
        co_return py::none();
    }
    co_await self.attr("session_started_callback")(constant("OBJECT_DETECTION"),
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
    co_await self.attr("send_error")(text, channel_name);
    co_return py::none();
}

// --- stop ------------------------------------------------------------------------

zrt::Coro end_session(py::object self, py::object channel_name) {
    co_await post_status(self, "STOPPING");
    // An installation in progress is cancelled by start at its next look;
    // whatever start has built so far (the client, perhaps the algorithm) is
    // released here, once.
    if (zrt::truthy(self.attr("installing"))) {
        self.attr("installing") = false;
    }
    py::object release_failure;
    try {
        release_algorithm(self, inference_kind);
    } catch (py::error_already_set &err) {
        if (!zrt::is_ordinary(err)) {
            throw;
        }
        release_failure = zrt::exception_of(err);
    }
    self.attr("running") = false;
    member(self, "__work").attr("set")();
    co_await post_status(self, "OFF");
    co_await self.attr("session_stopped_callback")(constant("OBJECT_DETECTION"),
                                                   constant("INFERENCE_SESSION"),
                                                   py::arg("channel_name") = channel_name);
    co_await send_status(self, "ENDED", channel_name);
    if (release_failure) {
        // The session has ended all the same; the platform hears what went
        // wrong on the way out.
        py::str text(release_failure);
        dated_error(text);
        co_await self.attr("send_error")(text, channel_name);
    }
    co_return py::none();
}

// A session ends once: a later stop (the agent's Ctrl-C path after a STOP
// from the platform) waits for the first one to finish and reports nothing.
zrt::Coro stop(py::object self, py::object channel_name) {
    py::object ended = member(self, "__ended");
    if (stopped(self)) {
        co_await ended.attr("wait")();
        co_return py::none();
    }
    zrt::set_private_attr(self, inference_kind.class_name, "__stopped", py::bool_(true));
    py::object failure;
    try {
        co_await end_session(self, channel_name);
    } catch (...) {
        failure = zrt::current_exception_as_python();
    }
    ended.attr("set")();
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
    entry["command"] = command;
    entry["args"] = args;
    entry["channel_name"] = channel_name;
    co_await send_status(self, "QUEUED", channel_name);
    self.attr("tasks").attr("append")(entry);
    member(self, "__work").attr("set")();
    co_return py::none();
}

void forget_image(py::handle images, py::handle channel_name, py::handle image) {
    if (images.attr("get")(channel_name).is(image)) {
        images.attr("pop")(channel_name);
    }
    image.attr("delete")();
}

zrt::Coro download_image(py::object self, py::object args, py::object channel_name) {
    py::object image_url = args[py::str("image_url")];
    py::object image = zrt::global("URLImage")(image_url);
    py::object images = self.attr("images");
    py::object replaced = images.attr("get")(channel_name);
    images[channel_name] = image;
    if (!replaced.is_none()) {
        replaced.attr("delete")();
    }
    try {
        co_await image.attr("download")(py::arg("retry") = true);
    } catch (py::error_already_set &) {
        forget_image(images, channel_name, image);
        throw;
    }
    co_await send_status(self, "IMAGE_DOWNLOADED", channel_name);
    co_return py::none();
}

zrt::Coro detect_image(py::object self, py::object args, py::object channel_name) {
    py::object images = self.attr("images");
    py::object image = images.attr("get")(channel_name);
    if (image.is_none()) {
        throw py::value_error(std::string("no image was downloaded on this channel: send ") +
                              std::string(py::str(constant("DOWNLOAD_IMAGE"))) + " first");
    }
    // The image is used once, whatever becomes of its detection.
    try {
        py::object algorithm = py::getattr(self, "algorithm", py::none());
        if (algorithm.is_none()) {
            throw py::value_error("the algorithm is not loaded");
        }
        if (raw_code()) {
            co_await image.attr("load")();
        }
        py::object detections = algorithm.attr("detect")(image);
        co_await self.attr("send_response")(constant("IMAGE_DETECTED"), detections, channel_name);
    } catch (...) {
        forget_image(images, channel_name, image);
        throw;
    }
    forget_image(images, channel_name, image);
    co_return py::none();
}

zrt::Coro run_command(py::object self, py::object entry) {
    py::object command = entry[py::str("command")];
    py::object args = entry[py::str("args")];
    py::object channel_name = entry[py::str("channel_name")];
    py::object failure;
    try {
        if (command.equal(constant("DOWNLOAD_IMAGE"))) {
            co_await self.attr("download_image")(args, channel_name);
        } else if (command.equal(constant("DETECT_IMAGE"))) {
            co_await self.attr("detect_image")(args, channel_name);
        }
    } catch (py::error_already_set &err) {
        if (!zrt::is_ordinary(err)) {
            throw;
        }
        failure = zrt::exception_of(err);
    }
    if (failure) {
        // A failed command is answered on its own channel; the queue goes on.
        py::str text(failure);
        dated_error(text);
        co_await self.attr("send_error")(text, channel_name);
    }
    co_return py::none();
}

zrt::Coro execute_commands(py::object self) {
    py::object work = member(self, "__work");
    while (zrt::truthy(self.attr("running"))) {
        py::list tasks = self.attr("tasks");
        if (py::len(tasks) == 0) {
            work.attr("clear")();
            co_await work.attr("wait")();
            continue;
        }
        py::object entry = tasks.attr("pop")(0);
        co_await run_command(self, entry);
        // One command at a time, but other tasks get their turn in between.
        co_await zrt::global("asyncio").attr("sleep")(0);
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
}

} // namespace zimra_machines
