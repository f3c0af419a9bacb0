// zimra.__internal.utils.asserts: precondition checks of the commands.
#include <zimra_runtime/runtime.hpp>

#include "checks.hpp"

ZIMRA_MODULE(asserts, m) {
    m.attr("accounts_persistance") = zrt::import("zimra.__internal.data.persistance.accounts");
    m.attr("data_config") = zrt::import("zimra.__internal.data.config");
    zimra_asserts::register_checks(m);
}
