// zimra.__internal.controllers.dataset.setup: the dataset pull from the
// platform, dataset translation into the YOLO Darknet, YOLOv8 and PaddleOCR
// training layouts, and the module state they share (time units, the OCR word
// list, flow-style YAML lists).
#include <zimra_runtime/runtime.hpp>

#include "setup.hpp"

ZIMRA_MODULE(setup, m) {
    // Bound in this order and looked up at each call, so that a missing
    // module fails the import and tests can patch any of them.
    m.attr("dataset_connector") = zrt::import("zimra.__internal.connectors.dataset");
    m.attr("connector_constants") = zrt::import("zimra.__internal.connectors.constants");
    m.attr("api_persistance") = zrt::import("zimra.__internal.data.persistance.api");
    m.attr("io_operations") = zrt::import("zimra.__internal.utils.io.operations");
    m.attr("crop") = zrt::lookup("zimra.computer_vision.object_detection.utils", "crop");
    m.attr("other") = zrt::import("zimra.__internal.utils.other");
    m.attr("http") = zrt::import("zimra.__internal.utils.http");
    m.attr("system") = zrt::import("zimra.__internal.utils.system");
    m.attr("log") = zrt::import("zimra.__internal.utils.log");
    m.attr("io_info") = zrt::import("zimra.__internal.utils.io.info");
    m.attr("config") = zrt::import("zimra.__internal.data.config");
    m.attr("environment") = zrt::import("zimra.__internal.data.environment");
    m.attr("yaml") = zrt::import("yaml");
    m.attr("Path") = zrt::lookup("pathlib", "Path");
    m.attr("tqdm") = zrt::lookup("tqdm", "tqdm");
    m.attr("asyncio") = zrt::import("asyncio");
    m.attr("time") = zrt::import("time");
    m.attr("cv2") = zrt::import("cv2");
    m.attr("os") = zrt::import("os");

    zimra_dataset_setup::register_state(m);
    zimra_dataset_setup::register_configuration(m);
    zimra_dataset_setup::register_installer(m);
    zimra_dataset_setup::register_translator(m);
}
