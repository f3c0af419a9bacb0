// zimra.__internal.controllers.user.authentication: login, logout, tokens and
// the chosen project.
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/module.hpp>

#include "accounts.hpp"

// The short names on the left are the keys that the account functions pass to zrt::global, so a
// rename must be made in both places.
ZIMRA_MODULE(authentication, m) {
    zrt::imports(m, {
        {"auth_connector", "zimra.__internal.connectors.user.authentication"},
        {"auth_data", "zimra.__internal.data.user.authentication"},
        {"accounts_persistance", "zimra.__internal.data.persistance.accounts"},
    });
    zimra_authentication::register_accounts(m);
}
