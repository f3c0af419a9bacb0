// Account commands and the setup command: the conversation with the user;
// the work itself is the controllers'.
#include "cli.hpp"

#include <zimra_runtime/lookup.hpp>

namespace zimra_cli {

using namespace pybind11::literals;

namespace {

// Each handler here gets its controller through this call and keeps no copy between commands.
py::module_ user_auth_controller() {
    return zrt::global("auth_controller");
}

py::object log() { return zrt::global("log"); }

// With no `type_` the keyword is left out of the call, so the Python function's own default
// applies. Passed on, a null pointer would reach Python as None instead.
py::object ask(const char *label, const char *type_ = nullptr) {
    py::object io_operations = zrt::global("io_operations");
    if (type_ == nullptr) {
        return io_operations.attr("get_console_input")("label"_a = label);
    }
    return io_operations.attr("get_console_input")("label"_a = label, "type_"_a = type_);
}

} // namespace

// A username and a token together are saved as they are, with no password login. Any other mix
// goes through the controller's login, with a prompt for each of username and password that is
// missing.
void login(py::object args) {
    py::module_ controller = user_auth_controller();
    try {
        // Called before the title and the prompts, so an error raised here ends the command before
        // the user has typed anything.
        controller.attr("assert_able_to_login")();
        zrt::global("print_title")();
        py::object username = args.attr("username");
        py::object token = args.attr("token");
        // A token alone is not enough: with only `-t abc`, the token is left unused and the user
        // is asked for a username and a password.
        if (!username.is_none() && !token.is_none()) {
            controller.attr("save_token")(username, token);
        } else {
            if (username.is_none()) {
                username = ask("username");
            }
            py::object password = args.attr("password");
            if (password.is_none()) {
                password = ask("password", "password");
            }
            controller.attr("login")(username, password);
        }
        log().attr("info")("login succeeded", "start"_a = "\n");
    } catch (py::error_already_set &err) {
        // Only a Ctrl-C counts as a cancellation. Other errors go on to the `log_exceptions` layer
        // that `register_handlers` puts around this handler.
        if (!is_keyboard_interrupt(err)) {
            throw;
        }
        log().attr("info")("login cancelled", "start"_a = "\n\n");
        // The handler returns normally from here, so this record is what tells the console command
        // that the login did not finish.
        record_outcome("cancelled");
    }
}

// `args` is not read: it is there because `bind` takes handlers of one signature.
void logout(py::object args) {
    user_auth_controller().attr("logout")();
    log().attr("info")("credentials removed");
}

void set_project(py::object args) {
    py::object project_key = args.attr("project_key");
    // An empty key would be stored as it is and choose no project, so every
    // later command would say none is chosen: it is refused instead, and the
    // chosen project stays.
    if (!project_key.is_none() && py::len(project_key.attr("strip")()) == 0) {
        throw py::value_error("the project key is empty: give the key of a project, or no key "
                              "to clear the chosen project");
    }
    // The key is passed on as typed, since `strip` served only the test above: " ab " keeps its
    // spaces. None is passed on too and clears the choice.
    user_auth_controller().attr("set_project")(project_key);
    if (project_key.is_none()) {
        log().attr("info")("chosen project cleared: no project is chosen now");
        return;
    }
    log().attr("info")("project added successfully");
}

void setup(py::object args) {
    // A version setup would refuse is refused before the menu asks anything.
    zrt::global("common_setup_controller").attr("check_version")(args.attr("version"));
    // A subfield given with `-s` skips the menu and is not checked here.
    if (args.attr("subfield").is_none()) {
        log().attr("info")("please, select one of the following AI subfields to setup:");
        print_line();
        print_line("1. Object Detection");
        print_line("2. OCR");
        print_line();
        py::object subfield_number = ask("enter your choice (1 or 2)");
        print_line();
        // The answer is compared as text and must match exactly: "01" is an invalid choice.
        if (subfield_number.equal(py::str("1"))) {
            // Written back into the namespace, because `run` below is given nothing but `args`.
            py::setattr(args, "subfield", py::str("object-detection"));
        } else if (subfield_number.equal(py::str("2"))) {
            py::setattr(args, "subfield", py::str("ocr"));
        } else {
            log().attr("error")("invalid choice, please run the setup command again.");
            record_outcome("failed");
            return;
        }
    }
    log().attr("info")(py::str("setting up ") + py::str(args.attr("subfield")) +
                       py::str(" subfield..."));
    zrt::global("common_setup_controller").attr("run")(args);
}

} // namespace zimra_cli
