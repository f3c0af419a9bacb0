// The help screen: every command's own help, re-laid out under a heading.
#include "cli.hpp"

#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/python.hpp>

namespace zimra_cli {

void print_title() { print_line("\n Zimra CLI\n"); }

// Finds the commands by walking the parser's own list of actions, so a command added to
// `command_table` shows up here by itself. `_actions` and `_SubParsersAction` are private names of
// argparse.
void print_help(py::object parser) {
    zrt::global("print_title")();
    py::object subparsers_action_class = zrt::global("argparse").attr("_SubParsersAction");
    py::list subparsers_actions;
    for (py::handle action : parser.attr("_actions")) {
        // Other actions, such as the `-h` flag, are passed over.
        if (py::isinstance(action, subparsers_action_class)) {
            subparsers_actions.append(action);
        }
    }
    py::str colon(":");
    for (py::handle subparsers_action : subparsers_actions) {
        py::object choices = subparsers_action.attr("choices");
        // `choices` keeps the order in which the commands were added, so the screen starts with
        // setup and ends with translate.
        for (py::handle item : choices.attr("items")()) {
            py::object choice = item[py::int_(0)];
            py::object subparser = item[py::int_(1)];
            print_line(py::str(" \u25cb ") + py::str(choice).attr("upper")() + colon);
            py::object help_text = subparser.attr("format_help")();
            for (py::handle line : help_text.attr("split")("\n")) {
                // A colon anywhere makes a line a bullet: "usage: zimra login ..." becomes one,
                // while a line without a colon is only indented.
                if (zrt::truthy(line.attr("__contains__")(colon))) {
                    print_line(py::str("\n    \u2022 ") + py::str(line) + py::str("\n"));
                } else {
                    print_line(py::str("        ") + py::str(line));
                }
            }
            print_line("\n");
        }
    }
}

void register_help(py::module_ &m) {
    m.def("print_title", &print_title, "Prints the title of the help screen.");
}

} // namespace zimra_cli
