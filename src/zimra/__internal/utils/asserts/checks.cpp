/*
 * Guards commands with two checks that raise AssertionError with a usage hint: one asks the
 * account store for a login, the other asks the configuration module for the system folder. Both
 * do nothing when Python's assertions are off.
 */
#include "checks.hpp"

#include <zimra/__internal/data/persistance/accounts/login.hpp>
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/python.hpp>

#include <string>

namespace py = pybind11;

namespace zimra_asserts {
namespace {

[[noreturn]] void fail(const std::string &message) { zrt::raise_assertion(message.c_str()); }

void is_authenticated() {
    // Returns before the message is built; require_login would skip the precondition anyway, but
    // only after that work.
    if (!zrt::assertions_enabled()) {
        return;
    }
    // Read from the module on each call, so a changed SIGN_UP_URL shows up in the next message.
    std::string sign_up_url = py::str(zrt::global("SIGN_UP_URL"));
    std::string message = "authentication credentials were not provided. Please login first. (if "
                          "you don't have an account, create one at " +
                          sign_up_url + ")\n\n    Usage: zimra login\n";
    zimra_accounts::require_login(zrt::global("accounts_persistance"), message.c_str(),
                                  zimra_accounts::LoginGuard::precondition);
}

void setup_completed() {
    if (!zrt::assertions_enabled()) {
        return;
    }
    // The folder's existence is the only evidence of a finished setup that is tested here.
    if (zrt::truthy(zrt::global("data_config").attr("system_folder_exists")())) {
        return;
    }
    fail("please run the zimra setup before running this command.\n\n    Usage: zimra setup\n");
}

} // namespace

void register_checks(py::module_ &m) {
    // Where the login hint sends people without an account.
    m.attr("SIGN_UP_URL") = py::str("https://zimra.ai/signup");
    m.def("is_authenticated", &is_authenticated,
          "Asserts that an account is logged in on this computer.");
    m.def("setup_completed", &setup_completed,
          "Asserts that first-time setup has created the system folder.");
}

} // namespace zimra_asserts
