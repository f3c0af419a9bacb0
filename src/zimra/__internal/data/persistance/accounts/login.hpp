// The login rules of the account store: being logged in means that the store
// holds an account. Modules above the store include this header by its path
// under src/ and pass the store as they import it.
#pragma once

#include <pybind11/pybind11.h>

#include <zimra_runtime/python.hpp>

namespace zimra_accounts {
namespace py = pybind11;

// What the check guards.
enum class LoginGuard {
    // A precondition of a command: an assertion like any other, so skipped
    // under `python -O`.
    precondition,
    // Something about to carry the stored token (a request, a connection):
    // it never leaves without one, so the check holds under -O as well.
    token_use,
};

// `accounts` is the account store as the calling module sees it now (its
// module-level name, so that tests can stand in for it).
inline bool logged_in(py::handle accounts) {
    return zrt::truthy(accounts.attr("at_least_one_exists")());
}

// Fails with AssertionError(message) unless an account is stored.
inline void require_login(py::handle accounts, const char *message, LoginGuard guard) {
    if (guard == LoginGuard::precondition && !zrt::assertions_enabled()) {
        return;
    }
    if (!logged_in(accounts)) {
        zrt::raise_assertion(message);
    }
}

// Fails with AssertionError(message) while an account is stored (a second
// login is refused); a precondition, so skipped under -O.
inline void require_logged_out(py::handle accounts, const char *message) {
    if (zrt::assertions_enabled() && logged_in(accounts)) {
        zrt::raise_assertion(message);
    }
}

} // namespace zimra_accounts
