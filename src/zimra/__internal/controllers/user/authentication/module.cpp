// zimra.__internal.controllers.user.authentication: login, logout, tokens and
// the chosen project.
#include <zimra_runtime/runtime.hpp>

#include "accounts.hpp"

ZIMRA_MODULE(authentication, m) { zimra_authentication::register_accounts(m); }
