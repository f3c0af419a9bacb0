// zimra.__internal.cli: the `zimra` command line.
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/module.hpp>

#include "cli.hpp"

ZIMRA_MODULE(cli, m) {
    // Before anything else is imported, so that every later import stays
    // quiet too.
    zimra_cli::silence_warnings_until_dispatch();
    zrt::imports(m, {
        // Imported when a command is dispatched (see warnings.cpp).
        {"shutup", "shutup"},
        {"common_setup_controller", "zimra.__internal.controllers.setup.common"},
        {"io_operations", "zimra.__internal.utils.io.operations"},
        {"log_exceptions", "zimra.__internal.decorators:log_exceptions"},
        {"setup_completed", "zimra.__internal.decorators:setup_completed"},
        {"log", "zimra.__internal.utils.log"},
        {"argparse", "argparse"},
        {"asyncio", "asyncio"},
        // Imported by the command handlers at each call, as function-local
        // imports would be.
        {"describe", "zimra.__internal.decorators:describe", zrt::every_use},
        {"outcome", "zimra.__internal.outcome", zrt::every_use},
        {"persistance_exceptions", "zimra.__internal.data.persistance.exceptions", zrt::every_use},
        {"zimra_package", "zimra", zrt::every_use},
        {"HttpRequest", "zimra.__internal.utils.http:HttpRequest", zrt::every_use},
        {"connectors_config", "zimra.__internal.connectors.config", zrt::every_use},
        {"auth_controller", "zimra.__internal.controllers.user.authentication", zrt::every_use},
        {"algorithm_operations", "zimra.__internal.controllers.algorithm.operations", zrt::every_use},
        {"algorithm_setup", "zimra.__internal.controllers.algorithm.setup", zrt::every_use},
        {"machine_setup", "zimra.__internal.controllers.machines.setup", zrt::every_use},
        {"machine_operations", "zimra.__internal.controllers.machines.operations", zrt::every_use},
        {"dataset_setup_controller", "zimra.__internal.controllers.dataset.setup", zrt::every_use},
    });
    zimra_cli::register_help(m);
    zimra_cli::register_handlers(m);
    zimra_cli::register_main(m);
}
