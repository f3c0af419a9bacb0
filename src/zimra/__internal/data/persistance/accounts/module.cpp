// zimra.__internal.data.persistance.accounts: the accounts logged in on this
// computer, over the shared local database session.
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/module.hpp>

#include "store.hpp"

ZIMRA_MODULE(accounts, m) {
    zrt::imports(m, {
        {"session", "zimra.__internal.data.persistance.config:session"},
        {"Account", "zimra.__internal.data.persistance.models:Account"},
        {"exceptions", "zimra.__internal.data.persistance.exceptions"},
    });
    zimra_accounts::register_store(m);
}
