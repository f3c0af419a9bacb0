// zimra.__internal.connectors.machines: the machine registry, the machine
// agent MachineClient and the training and inference sessions it runs.
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/module.hpp>

#include "machines.hpp"

ZIMRA_MODULE(machines, m) {
    zrt::imports(m, {
        // First of all: the default event loop becomes re-entrant for the
        // whole process, so that sessions may run a coroutine to completion
        // from inside one that the loop is running. This holds even if an
        // import below fails.
        {"nest_asyncio", "nest_asyncio", zrt::eager},
    });
    m.attr("nest_asyncio").attr("apply")();

    zrt::imports(m, {
        {"asyncio", "asyncio"},
        {"algorithms_persistance", "zimra.__internal.data.persistance.algorithms"},
        {"AsyncWebsocketClient", "zimra.__internal.utils.websocket:AsyncWebsocketClient"},
        {"log", "zimra.__internal.utils.log"},
        {"system", "zimra.__internal.utils.system"},
        {"HttpRequest", "zimra.__internal.utils.http:HttpRequest"},
        {"URLImage", "zimra.computer_vision.object_detection.utils:URLImage"},
        {"ObjectDetectionLogger", "zimra.computer_vision.object_detection.loggers:ObjectDetectionLogger"},
        {"OCRLogger", "zimra.computer_vision.object_detection.loggers:OCRLogger"},
        {"algorithm_setup", "zimra.__internal.controllers.algorithm.setup"},
        // Imported with this module: its import registers the YAML list
        // representer and reads the OCR word list, and fails without it.
        {"dataset_setup", "zimra.__internal.controllers.dataset.setup", zrt::eager},
        {"user_auth", "zimra.__internal.data.user.authentication"},
        {"Client", "zimra.client:Client"},
        {"errors", "zimra.__internal.connectors.errors"},
        {"config", "zimra.__internal.connectors.config"},
        {"data_config", "zimra.__internal.data.config"},
        {"constants", "zimra.__internal.connectors.constants"},
        {"threading", "threading"},
        {"functools", "functools"},
    });

    zimra_machines::register_registry(m);
    zimra_machines::register_inference_session(m);
    zimra_machines::register_object_detection_training_session(m);
    zimra_machines::register_ocr_training_session(m);
    zimra_machines::register_machine_client(m);
}
