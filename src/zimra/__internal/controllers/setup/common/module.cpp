// zimra.__internal.controllers.setup.common: first-time setup of the computer.
#include <zimra_runtime/runtime.hpp>

#include "setup.hpp"

ZIMRA_MODULE(common, m) {
    m.attr("io_operations") = zrt::import("zimra.__internal.utils.io.operations");
    m.attr("system") = zrt::import("zimra.__internal.utils.system");
    m.attr("log") = zrt::import("zimra.__internal.utils.log");
    m.attr("environment") = zrt::import("zimra.__internal.data.environment");
    m.attr("persistance_config") = zrt::import("zimra.__internal.data.persistance.config");
    m.attr("api_settings") = zrt::import("zimra.__internal.data.persistance.api");
    m.attr("config") = zrt::import("zimra.__internal.data.config");
    // Every system's step is imported everywhere, so each must import on
    // every system.
    m.attr("linux_setup") = zrt::import("zimra.__internal.controllers.setup.linux");
    m.attr("windows_setup") = zrt::import("zimra.__internal.controllers.setup.windows");
    m.attr("macos_setup") = zrt::import("zimra.__internal.controllers.setup.macos");
    zimra_setup::register_setup(m);
}
