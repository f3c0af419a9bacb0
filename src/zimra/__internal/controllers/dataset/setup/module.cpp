// zimra.__internal.controllers.dataset.setup: the dataset pull from the
// platform, dataset translation into the YOLO Darknet, YOLOv8 and PaddleOCR
// training layouts, and the module state they share (time units, the OCR word
// list, flow-style YAML lists).
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/module.hpp>

#include "setup.hpp"

ZIMRA_MODULE(setup, m) {
    // Looked up at each call, so tests can patch any of them. A translation
    // imports only what its layout needs: the pull's and PaddleOCR's
    // libraries stay unloaded for a YOLO translation.
    zrt::imports(m, {
        {"dataset_connector", "zimra.__internal.connectors.dataset"},
        {"connector_constants", "zimra.__internal.connectors.constants"},
        {"api_persistance", "zimra.__internal.data.persistance.api"},
        {"io_operations", "zimra.__internal.utils.io.operations"},
        {"io_exceptions", "zimra.__internal.utils.io.exceptions"},
        {"crop", "zimra.__internal.utils.regions:crop"},
        {"other", "zimra.__internal.utils.other"},
        {"http", "zimra.__internal.utils.http"},
        {"system", "zimra.__internal.utils.system"},
        {"log", "zimra.__internal.utils.log"},
        {"io_info", "zimra.__internal.utils.io.info"},
        {"config", "zimra.__internal.data.config"},
        {"environment", "zimra.__internal.data.environment"},
        // Both take longer to import than the rest of the module: a pull or
        // a translation imports them on a worker thread as it starts
        // (libraries.cpp), so that neither the process's start nor the loop
        // waits for them. The flow-style list representer is registered
        // whenever PyYAML comes in (configuration.cpp).
        {"yaml", "yaml"},
        {"tqdm", "tqdm:tqdm"},
        {"asyncio", "asyncio"},
        {"time", "time"},
        {"os", "os"},
        {"sys", "sys"},
        // The removal helper imports the package from where this one lies.
        {"zimra_package", "zimra"},
    });

    zimra_dataset_setup::register_state(m);
    zimra_dataset_setup::register_configuration(m);
    zimra_dataset_setup::register_installer(m);
    zimra_dataset_setup::register_folders(m);
    zimra_dataset_setup::register_translator(m);
}
