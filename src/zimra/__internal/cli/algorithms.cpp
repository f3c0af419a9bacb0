// Algorithm commands: each hands the namespace to its controller.
#include "cli.hpp"

#include <zimra_runtime/interrupts.hpp>
#include <zimra_runtime/lookup.hpp>

namespace zimra_cli {

namespace {

py::module_ algorithm_operations() {
    return zrt::global("algorithm_operations");
}

} // namespace

void install_algorithm(py::object args) {
    py::module_ algorithm_setup_controller =
        zrt::global("algorithm_setup");
    try {
        py::object event_loop;
        {
            zrt::Uninterrupted whole; // the command's loop is made here
            event_loop = zrt::global("asyncio").attr("get_event_loop")();
        }
        event_loop.attr("run_until_complete")(algorithm_setup_controller.attr("install")(args));
    } catch (py::error_already_set &err) {
        if (!is_keyboard_interrupt(err)) {
            throw;
        }
        print_line();
        zrt::global("log").attr("info")(py::str(args.attr("algorithm_name")) +
                                        py::str(" installation cancelled"));
        record_outcome("cancelled");
    }
}

void remove_algorithm(py::object args) {
    algorithm_operations().attr("remove_algorithm")(args);
}

// The listings "ls" knows, besides the installed algorithms (no word).
constexpr const char *listings[] = {"machine", "machines"};

// Any other word is refused the way the parser refuses a choice it does not
// know, so that a typo is not taken for an empty listing.
void refuse_listing(const py::object &entity) {
    py::list known;
    for (const char *listing : listings) {
        known.append(py::repr(py::str(listing)));
    }
    usage_error("ls", py::str("argument entity: invalid choice: ") + py::repr(entity) +
                          py::str(" (choose from ") + py::str(", ").attr("join")(known) +
                          py::str(")"));
}

void list_(py::object args) {
    py::module_ machine_operations_controller =
        zrt::global("machine_operations");
    py::module_ algorithm_operations_controller = algorithm_operations();
    py::object entity = args.attr("entity");
    if (entity.is_none()) {
        algorithm_operations_controller.attr("list_installed")();
    } else if (entity.equal(py::str(listings[0]))) {
        machine_operations_controller.attr("list")();
    } else if (entity.equal(py::str(listings[1]))) {
        machine_operations_controller.attr("list_all")(args.attr("project_key"));
    } else {
        refuse_listing(entity);
    }
}

void list_running_algorithms(py::object args) { algorithm_operations().attr("list_running")(); }

void kill_algorithm(py::object args) { algorithm_operations().attr("kill_algorithm")(args); }

} // namespace zimra_cli
