// zimra.__internal.data.persistance.accounts: the accounts logged in on this
// computer, over the shared local database session.
#include <zimra_runtime/runtime.hpp>

#include "store.hpp"

ZIMRA_MODULE(accounts, m) {
    m.attr("session") = zrt::lookup("zimra.__internal.data.persistance.config", "session");
    m.attr("Account") = zrt::lookup("zimra.__internal.data.persistance.models", "Account");
    m.attr("exceptions") = zrt::import("zimra.__internal.data.persistance.exceptions");
    zimra_accounts::register_store(m);
}
