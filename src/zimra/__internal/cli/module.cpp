// zimra.__internal.cli: the `zimra` command line.
#include <zimra_runtime/runtime.hpp>

#include "cli.hpp"

ZIMRA_MODULE(cli, m) {
    // Warnings are silenced before anything else is imported, so that the
    // imports below stay quiet too.
    m.attr("shutup") = zrt::import("shutup");
    m.attr("shutup").attr("please")();
    m.attr("common_setup_controller") = zrt::import("zimra.__internal.controllers.setup.common");
    m.attr("io_operations") = zrt::import("zimra.__internal.utils.io.operations");
    pybind11::module_ decorators = zrt::import("zimra.__internal.decorators");
    m.attr("log_exceptions") = decorators.attr("log_exceptions");
    m.attr("setup_completed") = decorators.attr("setup_completed");
    m.attr("log") = zrt::import("zimra.__internal.utils.log");
    m.attr("argparse") = zrt::import("argparse");
    m.attr("asyncio") = zrt::import("asyncio");
    zimra_cli::register_help(m);
    zimra_cli::register_handlers(m);
    zimra_cli::register_main(m);
}
