// zimra.__internal.controllers.user.authentication: login, logout, tokens and
// the chosen project.
#include <zimra_runtime/runtime.hpp>

#include "accounts.hpp"

ZIMRA_MODULE(authentication, m) {
    m.attr("auth_connector") = zrt::import("zimra.__internal.connectors.user.authentication");
    m.attr("auth_data") = zrt::import("zimra.__internal.data.user.authentication");
    m.attr("accounts_persistance") = zrt::import("zimra.__internal.data.persistance.accounts");
    zimra_authentication::register_accounts(m);
}
