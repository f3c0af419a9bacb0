// zimra.__internal.controllers.setup.common: first-time setup of the computer.
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/module.hpp>

#include "setup.hpp"

ZIMRA_MODULE(common, m) {
    zrt::imports(m, {
        {"io_operations", "zimra.__internal.utils.io.operations"},
        {"system", "zimra.__internal.utils.system"},
        {"log", "zimra.__internal.utils.log"},
        {"environment", "zimra.__internal.data.environment"},
        {"persistance_config", "zimra.__internal.data.persistance.config"},
        {"api_settings", "zimra.__internal.data.persistance.api"},
        {"config", "zimra.__internal.data.config"},
        // Every system's step is reachable everywhere, so each must import
        // on every system.
        {"linux_setup", "zimra.__internal.controllers.setup.linux"},
        {"windows_setup", "zimra.__internal.controllers.setup.windows"},
        {"macos_setup", "zimra.__internal.controllers.setup.macos"},
        {"connectors_config", "zimra.__internal.connectors.config"},
    });
    zimra_setup::register_setup(m);
}
