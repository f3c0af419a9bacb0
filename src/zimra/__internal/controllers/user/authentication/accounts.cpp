/*
 * Gives Python the account operations: login, token storage, logout and project choice. Each
 * function takes raw args and kwargs and has zrt::bind_arguments check them, because pybind11's
 * own signature mismatch error would print the passed values, passwords included. The bound values
 * then go to the connector, the credential store or the account database, all looked up by name on
 * the module.
 */
#include "accounts.hpp"

#include <zimra/__internal/data/persistance/accounts/login.hpp>
#include <zimra_runtime/arguments.hpp>
#include <zimra_runtime/lookup.hpp>

namespace py = pybind11;

namespace zimra_authentication {
namespace {

void assert_able_to_login(const py::args &args, const py::kwargs &kwargs) {
    // Binding against an empty list only serves to refuse any argument.
    zrt::bind_arguments("assert_able_to_login", {}, args, kwargs);
    zimra_accounts::require_logged_out(
        zrt::global("accounts_persistance"),
        "please logout before logging in again.\n\n    Usage: zimra logout\n");
}

void login(const py::args &args, const py::kwargs &kwargs) {
    auto bound = zrt::bind_arguments("login", {"username", "password"}, args, kwargs);
    // Refers into bound, which must stay alive until the token is saved.
    const py::object &username = bound[0];
    // Only a token the platform handed out is ever stored: a failing
    // connector leaves the credential store as it was.
    py::object token = zrt::global("auth_connector").attr("login")(username, bound[1]);
    zrt::global("auth_data").attr("save_authorization_token")(username, token);
}

// Stores the token as given, without asking the connector about it.
void save_token(const py::args &args, const py::kwargs &kwargs) {
    auto bound = zrt::bind_arguments("save_token", {"username", "token"}, args, kwargs);
    zrt::global("auth_data").attr("save_authorization_token")(bound[0], bound[1]);
}

void logout(const py::args &args, const py::kwargs &kwargs) {
    zrt::bind_arguments("logout", {}, args, kwargs);
    zrt::global("auth_data").attr("remove_authorization_token")();
}

void set_project(const py::args &args, const py::kwargs &kwargs) {
    auto bound = zrt::bind_arguments("set_project", {"project_key"}, args, kwargs);
    zrt::global("accounts_persistance").attr("update_project")(bound[0]);
}

} // namespace

// The docstrings spell out the parameters because pybind11 can only show *args and **kwargs for
// these functions.
void register_accounts(py::module_ &m) {

    m.def("assert_able_to_login", &assert_able_to_login,
          "assert_able_to_login()\n\nRefuses a login while an account is stored.");
    m.def("login", &login,
          "login(username, password)\n\nObtains a token for the credentials and stores it.");
    m.def("save_token", &save_token,
          "save_token(username, token)\n\nStores a token that the user already has.");
    m.def("logout", &logout, "logout()\n\nRemoves the stored credentials.");
    m.def("set_project", &set_project,
          "set_project(project_key)\n\nRecords the project key on the main account.");
}

} // namespace zimra_authentication
