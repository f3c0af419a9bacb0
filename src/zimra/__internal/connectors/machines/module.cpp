// zimra.__internal.connectors.machines: the machine registry, the machine
// agent MachineClient and the training and inference sessions it runs.
#include <zimra_runtime/runtime.hpp>

#include "machines.hpp"

namespace {
namespace py = pybind11;

// `from <dotted> import <name>`: a missing name fails the import as such.
py::object import_name(const char *dotted, const char *name) {
    py::module_ module = zrt::import(dotted);
    if (!py::hasattr(module, name)) {
        throw py::import_error(std::string("cannot import name '") + name + "' from '" + dotted +
                               "'");
    }
    return module.attr(name);
}
} // namespace

ZIMRA_MODULE(machines, m) {
    // First of all: the default event loop becomes re-entrant for the whole
    // process, so that sessions may run a coroutine to completion from
    // inside one that the loop is running. This holds even if one of the
    // imports below fails.
    m.attr("nest_asyncio") = zrt::import("nest_asyncio");
    m.attr("nest_asyncio").attr("apply")();

    m.attr("asyncio") = zrt::import("asyncio");
    m.attr("algorithms_persistance") = zrt::import("zimra.__internal.data.persistance.algorithms");
    m.attr("AsyncWebsocketClient") =
        import_name("zimra.__internal.utils.websocket", "AsyncWebsocketClient");
    m.attr("log") = zrt::import("zimra.__internal.utils.log");
    m.attr("system") = zrt::import("zimra.__internal.utils.system");
    m.attr("HttpRequest") = import_name("zimra.__internal.utils.http", "HttpRequest");
    const char *utils = "zimra.computer_vision.object_detection.utils";
    py::object url_image = import_name(utils, "URLImage");
    py::object object_detection_logger = import_name(utils, "ObjectDetectionLogger");
    py::object ocr_logger = import_name(utils, "OCRLogger");
    m.attr("URLImage") = url_image;
    m.attr("ObjectDetectionLogger") = object_detection_logger;
    m.attr("OCRLogger") = ocr_logger;
    m.attr("algorithm_setup") = zrt::import("zimra.__internal.controllers.algorithm.setup");
    m.attr("dataset_setup") = zrt::import("zimra.__internal.controllers.dataset.setup");
    m.attr("user_auth") = zrt::import("zimra.__internal.data.user.authentication");
    m.attr("Client") = import_name("zimra.client", "Client");
    m.attr("errors") = zrt::import("zimra.__internal.connectors.errors");
    m.attr("config") = zrt::import("zimra.__internal.connectors.config");
    m.attr("constants") = zrt::import("zimra.__internal.connectors.constants");
    m.attr("threading") = zrt::import("threading");

    zimra_machines::register_registry(m);
    zimra_machines::register_inference_session(m);
    zimra_machines::register_object_detection_training_session(m);
    zimra_machines::register_ocr_training_session(m);
    zimra_machines::register_machine_client(m);
}
