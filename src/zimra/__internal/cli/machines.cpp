// Machine and dataset commands.
#include "cli.hpp"

#include <zimra_runtime/runtime.hpp>

#include <string>

namespace zimra_cli {

using namespace pybind11::literals;

namespace {

py::module_ machine_setup_controller() {
    return zrt::global("machine_setup");
}

// The translation empties its output folder first; refuse outputs whose
// removal would take the input or a whole home or disk with it.
void refuse_unsafe_output(const py::object &args) {
    py::module_ path = zrt::import("os.path");
    auto resolved = [&](const py::object &folder) {
        return path.attr("realpath")(path.attr("expanduser")(folder));
    };
    py::object output = resolved(args.attr("output"));
    py::object input = resolved(args.attr("input"));
    py::object home = resolved(py::str("~"));

    const char *reason = nullptr;
    if (output.equal(path.attr("dirname")(output))) {
        reason = "the root folder";
    } else if (output.equal(home)) {
        reason = "your home folder";
    } else if (output.equal(input)) {
        reason = "the input folder";
    } else if (path.attr("commonpath")(py::make_tuple(output, input)).equal(output)) {
        reason = "a folder that contains the input folder";
    }
    if (reason != nullptr) {
        std::string message = "the output folder " + py::str(args.attr("output")).cast<std::string>() +
                              " is emptied before translating, so it can't be " + reason;
        PyErr_SetString(PyExc_ValueError, message.c_str());
        throw py::error_already_set();
    }
}

// The command ends with the translation task, whatever the conversion
// awaits; a failed conversion is reported with its reason.
void wait_for_translation(const py::object &event_loop, const py::object &translator) {
    py::object task = py::getattr(translator, "task", py::none());
    if (task.is_none()) {
        return;
    }
    if (!zrt::truthy(task.attr("done")())) {
        try {
            event_loop.attr("run_until_complete")(task);
        } catch (py::error_already_set &err) {
            // The task's own failure is read from the task below.
            if (is_keyboard_interrupt(err) || err.matches(PyExc_SystemExit) ||
                !zrt::truthy(task.attr("done")())) {
                throw;
            }
        }
    }
    if (zrt::truthy(task.attr("cancelled")())) {
        zrt::global("log").attr("error")("dataset translation was cancelled");
        record_outcome("failed");
        return;
    }
    py::object failure = task.attr("exception")();
    if (!failure.is_none()) {
        py::object describe = zrt::global("describe");
        zrt::global("log").attr("error")(py::str("dataset translation failed: ") +
                                         py::str(describe(failure)));
        record_outcome("failed");
    }
}

} // namespace

void connect(py::object args) { machine_setup_controller().attr("connect")(args); }

void unregister(py::object args) { machine_setup_controller().attr("unregister")(args); }

void translate(py::object args) {
    refuse_unsafe_output(args);
    py::module_ dataset_setup_controller = zrt::global("dataset_setup_controller");
    py::object translator =
        dataset_setup_controller.attr("DatasetTranslator")("args"_a = args, "from_cli"_a = true);
    try {
        py::object event_loop = zrt::global("asyncio").attr("get_event_loop")();
        event_loop.attr("run_until_complete")(translator.attr("translate")());
        wait_for_translation(event_loop, translator);
    } catch (py::error_already_set &err) {
        if (!is_keyboard_interrupt(err)) {
            throw;
        }
        // An interrupt raised inside the conversion stays with its task too;
        // taking it from there keeps the event loop from reporting it later.
        py::object task = py::getattr(translator, "task", py::none());
        if (!task.is_none() && zrt::truthy(task.attr("done")()) &&
            !zrt::truthy(task.attr("cancelled")())) {
            task.attr("exception")();
        }
        print_line();
        zrt::global("log").attr("info")("dataset translation cancelled");
        record_outcome("cancelled");
    }
}

} // namespace zimra_cli
