// The command table and the one call of the chosen handler.
#include "cli.hpp"

#include <zimra_runtime/errors.hpp>
#include <zimra_runtime/interrupts.hpp>
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/python.hpp>

namespace zimra_cli {
namespace {

using namespace pybind11::literals;

// Ties each subcommand to its handler: the handler is stored as the subparser's `func` default,
// argparse copies it into the parsed namespace, and `main_` calls it from there without knowing
// which command was chosen.
class CommandTable {
public:
    CommandTable(py::object subparsers) : subparsers_(std::move(subparsers)) {}

    py::object command(const char *name, const char *handler) {
        py::object parser = subparsers_.attr("add_parser")(name);
        // The lookup happens while the table is built, so every handler name is resolved on each
        // run, whichever command was typed.
        parser.attr("set_defaults")("func"_a = zrt::global(handler));
        return parser;
    }

private:
    py::object subparsers_;
};

// The gate reads the stored API settings; a damaged database is told in
// one line, as the commands behind the gate tell it.
bool gate_passes() {
    // `main_` calls the gate itself, outside the decorators that `register_handlers` puts around
    // the handlers, so their error reporting does not cover what is raised here.
    try {
        return version_gate_passes();
    } catch (py::error_already_set &err) {
        py::object damaged = zrt::global("persistance_exceptions").attr("DamagedDatabase");
        // Only this one error becomes a logged line and a false result; others go on to the caller
        // of `main_` unchanged.
        if (!zrt::error_is(err, damaged)) {
            throw;
        }
        zrt::global("log").attr("error")(py::str(zrt::exception_of(err)));
        record_outcome("failed");
        return false;
    }
}

// The two ends of one table: `main_` parses with `parser`, while `usage_error` needs `subparsers`
// to reach a single command's parser.
struct Parsers {
    py::object parser;
    py::object subparsers;
};

// Builds a new table on each call and keeps none. A name given to `table.command` is both the word
// the user types and the key under which `usage_error` finds the subparser.
Parsers command_table() {
    py::object argparse = zrt::global("argparse");
    // As the `type` of an argument it keeps the value text, so a version such as 1.10 does not
    // lose its last zero.
    py::object text = py::module_::import("builtins").attr("str");

    // The parser's built-in help is turned off so that `-h` is a plain flag, which `main_` answers
    // with its own screen. The subparsers keep the built-in one: `zimra login -h` prints that
    // command's help and ends inside `parse_args`.
    py::object parser = argparse.attr("ArgumentParser")("add_help"_a = false);
    parser.attr("add_argument")("-h", "--help", "action"_a = "store_true");
    // `action` holds the command's name, or None when no command was typed; argparse accepts that
    // here, and `main_` deals with it.
    py::object subparsers = parser.attr("add_subparsers")("dest"_a = "action", "help"_a = "actions");
    CommandTable table(subparsers);

    py::object setup_parser = table.command("setup", "setup");
    setup_parser.attr("add_argument")("-v", "--version", "type"_a = text, "required"_a = true,
                                      "help"_a = "zimra api version");
    // Optional, because `setup` asks for the subfield when it is None.
    setup_parser.attr("add_argument")("-s", "--subfield", "type"_a = text, "required"_a = false,
                                      "help"_a = "zimra AI subfield");

    py::object login_parser = table.command("login", "login");
    // None of the three is required: `login` decides from what is missing whether to ask.
    login_parser.attr("add_argument")("-u", "--username");
    login_parser.attr("add_argument")("-p", "--password");
    login_parser.attr("add_argument")("-t", "--token");

    table.command("logout", "logout");

    py::object install_algorithm_parser = table.command("install", "install_algorithm");
    // With "?" a missing name parses as None instead of being refused, and the controller gets it
    // that way.
    install_algorithm_parser.attr("add_argument")("algorithm_name", "type"_a = text, "nargs"_a = "?");
    install_algorithm_parser.attr("add_argument")("-v", "--version", "type"_a = text, "nargs"_a = "?");
    // "+" collects every word that follows into a list: `-w a b` gives ["a", "b"]. An algorithm
    // name typed after the weights would be taken as one more weight, so it has to come before
    // `-w`.
    install_algorithm_parser.attr("add_argument")("-w", "--weights", "type"_a = text, "nargs"_a = "+");

    py::object remove_algorithm_parser = table.command("remove", "remove_algorithm");
    remove_algorithm_parser.attr("add_argument")("algorithm_name", "type"_a = text, "nargs"_a = "?");

    py::object list_parser = table.command("ls", "list_");
    // Any word parses: the handler decides what it lists (see list_).
    list_parser.attr("add_argument")("entity", "type"_a = text, "nargs"_a = "?");
    // argparse turns the hyphen into an underscore, so `list_` reads this as `args.project_key`,
    // and only for "machines".
    list_parser.attr("add_argument")("--project-key", "type"_a = text);

    table.command("ps", "list_running_algorithms");

    py::object kill_parser = table.command("kill", "kill_algorithm");
    kill_parser.attr("add_argument")("algorithm_id", "type"_a = text, "nargs"_a = "?");

    py::object connect_parser = table.command("connect", "connect");
    connect_parser.attr("add_argument")("--project-key", "type"_a = text);
    connect_parser.attr("add_argument")("--uuid", "type"_a = text, "default"_a = py::none());

    py::object unregister_machine_parser = table.command("unregister", "unregister");
    unregister_machine_parser.attr("add_argument")("machine_uuid", "type"_a = text, "nargs"_a = "?");

    py::object set_project_parser = table.command("set-project", "set_project");
    // Optional on purpose: `zimra set-project` with no key gives None, which `set_project` takes
    // as clearing the choice.
    set_project_parser.attr("add_argument")("project_key", "type"_a = text, "nargs"_a = "?");

    py::object translate_parser = table.command("translate", "translate");
    translate_parser.attr("add_argument")("-i", "--input", "type"_a = text, "required"_a = true,
                                          "help"_a = "input dataset folder path");
    translate_parser.attr("add_argument")("-o", "--output", "type"_a = text, "required"_a = true,
                                          "help"_a = "output dataset folder path");
    translate_parser.attr("add_argument")("-f", "--format", "type"_a = text, "required"_a = true,
                                          "help"_a = "target dataset format");
    return {parser, subparsers};
}

void main_() {
    py::object parser = command_table().parser;
    py::object args = parser.attr("parse_args")();
    py::object action = args.attr("action");
    // Comes before the gate, so help needs no reply from the platform. `zimra`, `zimra -h` and
    // `zimra -h login` all end here.
    if (!zrt::truthy(action) || zrt::truthy(args.attr("help"))) {
        zrt::global("print_help")(parser);
        return;
    }
    silence_warnings_for_command();
    // Setup is what a version mismatch asks for, so it never waits on the gate.
    if (!action.equal(py::str("setup")) && !gate_passes()) {
        return;
    }
    // This is the `func` default that `CommandTable::command` stored for the chosen subparser.
    args.attr("func")(args);
}

} // namespace

// The subparser's `error` prints the usage and raises SystemExit, which leaves here as a Python
// exception, so control does not return to the caller. `command` must be a word from the table, or
// the lookup in `choices` raises KeyError.
void usage_error(const char *command, const py::object &message) {
    command_table().subparsers.attr("choices")[py::str(command)].attr("error")(message);
}

void register_main(py::module_ &m) {
    m.def("print_help", &print_help, py::arg("parser"),
          "Prints the title and every command's help.");
    m.def("main", &main_, "Runs the command that the process's arguments name.");
    m.def("handle_interrupts", &zrt::handle_interrupts,
          "For the rest of the process, a Ctrl-C waits while the main thread is in the import "
          "system's own steps or initialises a zimra module, and one dropped where errors have "
          "nowhere to go is raised again.");
}

} // namespace zimra_cli
