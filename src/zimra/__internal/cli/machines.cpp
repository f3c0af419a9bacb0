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

// A run stopped by SIGTERM or SIGHUP ends as one stopped by Ctrl-C does: the
// previous output whole, the staging folder removed. The status tells which
// signal it was (128 + its number).
class StopSignals {
public:
    StopSignals() {
        // Installed whole: a Ctrl-C meanwhile is raised in the run that follows.
        zrt::Uninterrupted whole;
        py::module_ signal = zrt::import("signal");
        py::cpp_function handler([](int number, py::object) {
            received() = number;
            zrt::raise_new(PyExc_KeyboardInterrupt);
        });
        for (const char *name : {"SIGTERM", "SIGHUP"}) {
            py::object number = signal.attr(name);
            previous_.append(py::make_tuple(number, signal.attr("signal")(number, handler)));
        }
        received() = 0;
    }
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;
    ~StopSignals() {
        try {
            py::module_ signal = zrt::import("signal");
            for (py::handle entry : previous_) {
                signal.attr("signal")(entry[py::int_(0)], entry[py::int_(1)]);
            }
        } catch (py::error_already_set &) {
            // Left as they are: the command ends anyway.
        }
    }
    static int &received() {
        static int number = 0;
        return number;
    }

private:
    py::list previous_;
};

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
    py::object translator;
    try {
        py::module_ dataset_setup_controller = zrt::global("dataset_setup_controller");
        dataset_setup_controller.attr("check_output_folder")(args.attr("input"), args.attr("output"));
        translator = dataset_setup_controller.attr("DatasetTranslator")("args"_a = args, "from_cli"_a = true);
    } catch (py::error_already_set &err) {
        if (!is_keyboard_interrupt(err)) {
            throw;
        }
        // A Ctrl-C while the translation is being set up: nothing of it
        // exists yet.
        print_line();
        zrt::global("log").attr("info")("dataset translation cancelled");
        record_outcome("cancelled");
        return;
    }
    StopSignals stop_signals;
    try {
        py::object event_loop = zrt::global("asyncio").attr("get_event_loop")();
        event_loop.attr("run_until_complete")(translator.attr("translate")());
        wait_for_translation(event_loop, translator);
    } catch (py::error_already_set &err) {
        if (!is_keyboard_interrupt(err)) {
            throw;
        }
        // The conversion runs on worker threads while the loop waits: an
        // interrupt that comes meanwhile leaves its task pending. Cancelled
        // and run to its end, the task stops the workers and removes what
        // it wrote; a second interrupt ends the wait at once.
        py::object task = py::getattr(translator, "task", py::none());
        if (!task.is_none() && !zrt::truthy(task.attr("done")())) {
            task.attr("cancel")();
            py::list tasks;
            tasks.append(task);
            zrt::global("asyncio").attr("get_event_loop")().attr("run_until_complete")(
                zrt::global("asyncio").attr("wait")(tasks));
        }
        // An interrupt raised inside the conversion stays with its task too;
        // taking it from there keeps the event loop from reporting it later.
        if (!task.is_none() && zrt::truthy(task.attr("done")()) &&
            !zrt::truthy(task.attr("cancelled")())) {
            task.attr("exception")();
        }
        print_line();
        zrt::global("log").attr("info")("dataset translation cancelled");
        record_outcome("cancelled");
        if (int number = StopSignals::received()) {
            zrt::global("outcome").attr("status") = 128 + number;
        }
    }
}

} // namespace zimra_cli
