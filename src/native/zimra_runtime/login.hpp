// The login precondition: being logged in means that the account store holds
// an account.
#pragma once

#include <pybind11/pybind11.h>

#include "python.hpp"

namespace zrt {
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
    return truthy(accounts.attr("at_least_one_exists")());
}

// Fails with AssertionError(message) unless an account is stored.
inline void require_login(py::handle accounts, const char *message, LoginGuard guard) {
    if (guard == LoginGuard::precondition && !assertions_enabled()) {
        return;
    }
    if (!logged_in(accounts)) {
        raise_assertion(message);
    }
}

// Fails with AssertionError(message) while an account is stored (a second
// login is refused); a precondition, so skipped under -O.
inline void require_logged_out(py::handle accounts, const char *message) {
    if (assertions_enabled() && logged_in(accounts)) {
        raise_assertion(message);
    }
}

} // namespace zrt
