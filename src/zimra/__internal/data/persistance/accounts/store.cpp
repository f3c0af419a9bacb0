/*
 * Keeps the logged-in accounts as records behind one shared database session. The writing
 * functions first fetch the record through the module-level get, then change it and commit before
 * they return. Session, model and exceptions are looked up by name in each call, so the module
 * must have imported them before a function runs.
 */
#include "store.hpp"

#include <zimra_runtime/errors.hpp>
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/python.hpp>

#include <string>

namespace py = pybind11;
using namespace py::literals;

namespace zimra_accounts {
namespace {

[[noreturn]] void raise_store_error(const char *class_name, const std::string &message) {
    zrt::raise_new(zrt::global("exceptions").attr(class_name), message);
}

// The name is rendered with Python's str, so a missing username reads "the account None does not
// exist".
std::string account_message(py::handle username, const char *ending) {
    return "the account " + py::str(username).cast<std::string>() + ending;
}

py::object get(py::object username) {
    py::object query = zrt::global("session").attr("query")(zrt::global("Account"));
    // Without a name (None or empty) the main account is meant.
    if (zrt::truthy(username)) {
        query = query.attr("filter_by")("username"_a = username);
    } else {
        query = query.attr("filter_by")("is_main"_a = true);
    }
    // Gives None when nothing matches and raises when several records do, so callers need only
    // test for None.
    return query.attr("one_or_none")();
}

// Goes through the module's own attribute, not the C++ function above, so a replacement set on the
// module is used here too.
py::object find(py::handle username) { return zrt::global("get")(username); }

void save(py::object username, py::object token, py::object is_main) {
    // With no username this looks up the main account, so a nameless save is refused once a main
    // account exists.
    if (!find(username).is_none()) {
        raise_store_error("AlgorithmAlreadyExists", account_message(username, " already exists"));
    }
    py::object account =
        zrt::global("Account")("username"_a = username, "token"_a = token, "is_main"_a = is_main);
    py::object session = zrt::global("session");
    session.attr("add")(account);
    session.attr("commit")();
}

void update(py::object token, py::object username, py::object is_main) {
    py::object account = find(username);
    if (account.is_none()) {
        raise_store_error("AccountDoesNotExist", account_message(username, " does not exist"));
    }
    account.attr("token") = token;
    // Written on every update: a caller that leaves is_main out sets it to true.
    account.attr("is_main") = is_main;
    zrt::global("session").attr("commit")();
}

void update_project(py::object project_key) {
    // None selects the main account; without one the call does nothing, where update and remove
    // raise.
    py::object account = find(py::none());
    if (account.is_none()) {
        return;
    }
    account.attr("project_key") = project_key;
    zrt::global("session").attr("commit")();
}

void remove(py::object username) {
    py::object account = find(username);
    if (account.is_none()) {
        raise_store_error("AccountDoesNotExist", account_message(username, " does not exist"));
    }
    py::object session = zrt::global("session");
    session.attr("delete")(account);
    session.attr("commit")();
}

bool at_least_one_exists() {
    py::object count = zrt::global("session").attr("query")(zrt::global("Account")).attr("count")();
    // The comparison runs in Python and yields -1 if it raised; that pending error must be thrown
    // on, not read as an answer.
    int greater = PyObject_RichCompareBool(count.ptr(), py::int_(0).ptr(), Py_GT);
    if (greater < 0) {
        throw py::error_already_set();
    }
    return greater == 1;
}

} // namespace

void register_store(py::module_ &m) {
    m.def("get", &get, py::arg("username") = py::none());
    m.def("save", &save, py::arg("username"), py::arg("token"), py::arg("is_main") = true);
    m.def("update", &update, py::arg("token"), py::arg("username") = py::none(),
          py::arg("is_main") = true);
    m.def("update_project", &update_project, py::arg("project_key"));
    m.def("remove", &remove, py::arg("username") = py::none());
    m.def("at_least_one_exists", &at_least_one_exists);
}

} // namespace zimra_accounts
