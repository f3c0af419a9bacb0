// Construction, the control operations of the server's lifecycle, inference
// settings and the dispatch of `detect` by medium. Every HTTP request goes
// through DeepLearningAPI.call_api; a reply holding "error" is a refusal
// whatever its status code.
#include "algorithm.hpp"

#include <string>

#include <zimra_runtime/errors.hpp>
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/pyclass.hpp>
#include <zimra_runtime/python.hpp>

namespace zimra_od {
namespace {

using namespace pybind11::literals;

py::str text(py::handle value) { return py::str(value); }

// Python's str.join accepts only strings, so callers wrap other values with text() first; a bare
// number or None among the pieces would raise TypeError.
py::str join(std::initializer_list<py::object> pieces) {
    py::list parts;
    for (const py::object &piece : pieces) {
        parts.append(piece);
    }
    return py::str("").attr("join")(parts);
}

// Looks the class up at the moment of the call. The operations below evaluate it as an argument of
// control_call, so a name that `exceptions` lacks raises before any request is sent.
py::object algorithm_exception(const char *name) { return zrt::global("exceptions").attr(name); }

// One request to `path`, with `data` unless it is None. Returns the reply,
// or None when the reply held "error" and raise_call_error did not raise.
py::object control_call(py::handle self, const char *path, py::object data, py::handle error_class) {
    py::object api = zrt::global("DeepLearningAPI");
    // Plain concatenation: the paths passed in begin with "/" and nothing here adds or strips one,
    // so a base_url ending in a slash would give a double one.
    py::object url = text(self.attr("base_url")) + py::str(path);
    // Without data the keyword is left out altogether instead of being passed as None, so call_api
    // falls back on its own default.
    py::object result = data.is_none() ? api.attr("call_api")(self, url)
                                       : api.attr("call_api")(self, url, "data"_a = data);
    py::object reply = result[py::int_(0)];
    if (reply.contains("error")) {
        api.attr("raise_call_error")(self, reply, error_class);
        return py::none();
    }
    return reply;
}

// The order matters. The base initialiser runs first, so the values assigned after it win, and
// __configure_version runs last because it reads algorithm_name and base_url. That last step sends
// a request, so a refusal by the server can surface from the constructor.
void init(py::object self, py::object field_name, py::object subfield_name, py::object algorithm_name,
          py::object base_url, py::object cuda_available, py::object container_id, py::object version) {
    zrt::global("ObjectDetectionAPI").attr("__init__")(self, algorithm_name, "version"_a = version);
    self.attr("field_name") = field_name;
    self.attr("subfield_name") = subfield_name;
    self.attr("algorithm_name") = algorithm_name;
    self.attr("base_url") = base_url;
    self.attr("cuda_available") = cuda_available;
    self.attr("device") = "cpu";
    self.attr("id") = container_id;
    zrt::private_attr(self, algorithm_class, "__configure_version")(version);
}

void configure_version(py::object self, py::object version) {
    info(join({py::str("configuring "), text(version), py::str(" version of "),
               text(self.attr("algorithm_name")), py::str("...")}));
    zrt::global("ObjectDetectionAPI").attr("set_version")(self, version);
    py::dict data;
    // Sends the field as set_version left it, not the argument, so whatever the base class stored
    // for the version is what the server is asked for.
    data["version"] = self.attr("version");
    control_call(self, "/set_version", data, algorithm_exception("AlgorithmVersionNotFound"));
}

void load_weights(py::object self, py::object weights, py::object tag, py::object device) {
    info(join({py::str("loading "), text(weights), py::str(" weights to "), text(self.attr("algorithm_name")),
               py::str("...")}));
    // Exactly "gpu" asks for CUDA; anything else stays on the CPU.
    bool gpu = py::isinstance<py::str>(device) && device.cast<std::string>() == "gpu";
    py::dict data;
    data["weights"] = weights;
    // Callers say "gpu" while the request says "cuda". The match is case-sensitive: "gpu" sends
    // "cuda", but "GPU" or None sends "cpu".
    data["device"] = gpu ? "cuda" : "cpu";
    control_call(self, "/load_weights", data, algorithm_exception("AlgorithmWeightsLoadError"));
}

// The device field changes before the request, so after a failed move it
// names the device that was asked for.
void move_to(py::object self, const char *device, const char *path, const char *error_name) {
    self.attr("device") = device;
    py::object name = text(self.attr("algorithm_name"));
    info(join({py::str("sending "), name, py::str(" to "), text(self.attr("device")), py::str("...")}));
    // control_call gives None for a refusal that was not raised, so "ready" is logged only after a
    // reply without "error".
    if (!control_call(self, path, py::none(), algorithm_exception(error_name)).is_none()) {
        info(name + py::str(" ready"));
    }
}

void to_cpu(py::object self) { move_to(self, "cpu", "/to_cpu", "AlgorithmToCPUError"); }

void to_gpu(py::object self) {
    // Checked before move_to, so a refused call sends nothing and leaves the device field as it
    // was.
    if (!zrt::truthy(self.attr("cuda_available"))) {
        py::str message("cuda is not available in your system.");
        error_line(message);
        zrt::raise_new(algorithm_exception("AlgorithmToGPUError"), message);
    }
    move_to(self, "gpu", "/to_gpu", "AlgorithmToGPUError");
}

void unload(py::object self) {
    py::object name = text(self.attr("algorithm_name"));
    // Used for the log line alone: a device field equal to "cpu" reads as "ram", any other value
    // as "gpu memory". The request itself names no device, and the field keeps its value after
    // unloading.
    const char *memory = py::object(self.attr("device")).equal(py::str("cpu")) ? "ram" : "gpu memory";
    info(join({py::str("unloading "), name, py::str(" from "), py::str(memory), py::str("...")}));
    if (!control_call(self, "/unload", py::none(), algorithm_exception("AlgorithmUnloadError")).is_none()) {
        info(name + py::str(" unloaded"));
    }
}

// Takes whatever keywords the caller gives, without checking names or values here. set(a=1, b=2)
// logs "a=1, b=2" and sends {"inference_config": {"a": 1, "b": 2}}; a call without keywords still
// sends an empty mapping.
void set(py::object self, py::kwargs inference_config) {
    py::list entries;
    for (auto item : inference_config) {
        entries.append(py::str("{0}={1}").format(item.first, item.second));
    }
    info(join({py::str("configuring "), text(self.attr("algorithm_name")),
               py::str(" with the following parameters: "), py::str(", ").attr("join")(entries)}));
    py::dict data;
    data["inference_config"] = py::dict(inference_config);
    control_call(self, "/set", data, algorithm_exception("AlgorithmConfigError"));
}

py::object handle_image(py::object self, py::object image) {
    py::object path = image.attr("path");
    py::dict data;
    // Only the path travels, not the pixels, so it has to mean something to the server.
    // Backslashes become slashes for the request, while the log line below shows the path as the
    // caller wrote it.
    data["image"] = sent_path(path);
    py::object reply = control_call(self, "/detect", data,
                                    zrt::global("object_detection_exceptions").attr("DetectionError"));
    if (reply.is_none()) {
        return reply;
    }
    info(text(path) + py::str(" detected by ") + text(self.attr("algorithm_name")));
    return reply;
}

py::object handle_video(py::object self, py::object video, py::object max_buffer_size, py::object draw_detections,
                        py::object output, py::object show_progress, py::object alpha) {
    // The output name picks the mode. None returns a stream, which uses max_buffer_size and
    // draw_detections; a file name runs the detection into that file, which uses show_progress,
    // and returns None. Both use alpha.
    if (output.is_none()) {
        return zrt::private_attr(self, algorithm_class, "__detect_video_iterator")(video, alpha, max_buffer_size,
                                                                               draw_detections);
    }
    // Tested before any detection starts. The test is case-sensitive, so "out.avi" passes and
    // "out.AVI" is refused, and it calls endswith on the value, so output must be a string or
    // offer that method.
    if (!zrt::truthy(output.attr("endswith")(".avi"))) {
        py::str message("the video output file name must have a .avi extension.");
        error_line(message);
        zrt::raise_new(zrt::global("computer_vision_exceptions").attr("BadVideoFilename"), message);
    }
    zrt::private_attr(self, algorithm_class, "__detect_video")(video, output, show_progress, alpha);
    return py::none();
}

// What comes back depends on the medium: an image gives the server's reply, a video gives whatever
// __handle_video returns. The options after media apply to videos and are ignored for images.
py::object detect(py::object self, py::object media, py::object max_buffer_size, py::object draw_detections,
                  py::object output, py::object show_progress, py::object alpha) {
    if (py::isinstance(media, zrt::global("Video"))) {
        return zrt::private_attr(self, algorithm_class, "__handle_video")(media, max_buffer_size, draw_detections,
                                                                      output, show_progress, alpha);
    }
    if (py::isinstance(media, zrt::global("Image")) || py::isinstance(media, zrt::global("URLImage"))) {
        return zrt::private_attr(self, algorithm_class, "__handle_image")(media);
    }
    // Names the type and not the value: passing a bare path string ends the message with "recieved
    // type str."
    py::str message = py::str(
        "object detection algorithms must recieve an Image or Video object as input, but recieved type ") +
        py::str(py::type::of(media).attr("__name__")) + py::str(".");
    error_line(message);
    zrt::raise_new(algorithm_exception("BadAlgorithmInput"), message);
}

} // namespace

// The names given to def_private must match the strings that private_attr looks up above. detect
// passes its arguments to __handle_video by position, so a change of parameter order has to be
// made in both places.
void register_control(zrt::PyClass &algorithm) {
    algorithm
        .def("__init__", &init, py::arg("field_name"), py::arg("subfield_name"), py::arg("algorithm_name"),
             py::arg("base_url"), py::arg("cuda_available"), py::arg("container_id"),
             py::arg("version") = "default")
        .def_private("__configure_version", &configure_version, py::arg("version"))
        .def("load_weights", &load_weights, py::arg("weights"), py::arg("tag") = "default",
             py::arg("device") = "cpu")
        .def("to_cpu", &to_cpu)
        .def("to_gpu", &to_gpu)
        .def("unload", &unload)
        .def_private("__handle_video", &handle_video, py::arg("video"), py::arg("max_buffer_size"),
                     py::arg("draw_detections"), py::arg("output"), py::arg("show_progress"), py::arg("alpha"))
        .def_private("__handle_image", &handle_image, py::arg("image"))
        .def("detect", &detect, py::arg("media"), py::arg("max_buffer_size") = 150,
             py::arg("draw_detections") = false, py::arg("output") = py::none(),
             py::arg("show_progress") = false, py::arg("alpha") = 0.25)
        .def("set", &set);
}

} // namespace zimra_od
