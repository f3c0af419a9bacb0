// Machine and dataset commands.
#include "cli.hpp"

#include <zimra_runtime/interrupts.hpp>
#include <zimra_runtime/lookup.hpp>
#include <zimra_runtime/port.hpp>
#include <zimra_runtime/python.hpp>

#include <memory>
#include <string>

namespace zimra_cli {

using namespace pybind11::literals;

namespace {

py::module_ machine_setup_controller() {
    return zrt::global("machine_setup");
}

// How a translation meets the signals that stop it: Ctrl-C, SIGTERM (a
// service manager's stop) and SIGHUP (the terminal gone). The first cancels
// the translation's task, which stops the conversion and removes what it
// wrote, or hands it to a helper process and names it, and then releases
// the output's lock. No signal raises KeyboardInterrupt meanwhile: raised
// wherever the loop happens to be, it can drop a callback the loop had
// already taken up (a task's wake-up among them), and the task then waits
// for ever; and a second one would end the command in the middle of its
// clean-up. A later signal changes nothing: the clean-up is short, whatever
// is slow being left to the helper.
//
// The status tells which signal stopped the command (128 + its number): the
// first, since a later one comes while the command is already on its way
// out. Two that come together are taken in the order of their numbers. A
// signal the process ignores (nohup, a job started in the background) stays
// ignored.
class StopSignals {
public:
    StopSignals(py::object loop, py::object translator) {
        // Installed whole: a Ctrl-C meanwhile is raised in the run that follows.
        zrt::Uninterrupted whole;
        state() = State{};
        state().port = zrt::port_of(loop);
        state().translator = std::move(translator);
        py::module_ signal = zrt::import("signal");
        py::cpp_function handler([](int number, py::object) { on_signal(number); });
        for (const char *name : {"SIGINT", "SIGTERM", "SIGHUP"}) {
            py::object number = signal.attr(name);
            py::object previous = signal.attr("getsignal")(number);
            if (previous.equal(signal.attr("SIG_IGN"))) {
                continue;
            }
            signal.attr("signal")(number, handler);
            previous_.append(py::make_tuple(number, previous));
        }
    }
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;
    ~StopSignals() {
        // A command stopped by a signal is on its way out: one that comes
        // while the process ends changes neither its status nor its lines,
        // nor does it leave a traceback behind.
        bool leaving = state().first != 0;
        try {
            py::module_ signal = zrt::import("signal");
            for (py::handle entry : previous_) {
                py::object handler = leaving ? py::object(signal.attr("SIG_IGN")) : py::object(entry[py::int_(1)]);
                signal.attr("signal")(entry[py::int_(0)], handler);
            }
        } catch (py::error_already_set &) {
            // Left as they are: the command ends anyway.
        }
        state() = State{};
    }

    // Cancels the translation when a signal came before its task was there
    // to cancel.
    static void stop_if_asked() {
        if (state().first != 0) {
            stop_translation();
        }
    }
    // The first signal's number, 0 when none came.
    static int first() { return state().first; }

private:
    struct State {
        int first = 0;
        std::shared_ptr<zrt::LoopPort> port;
        py::object translator;
    };
    static State &state() {
        static State *held = new State(); // never destroyed: it outlives the interpreter
        return *held;
    }

    static void on_signal(int number) {
        if (state().first == 0) {
            state().first = number;
            stop_translation();
        }
    }

    // As asyncio.Runner stops its main task on a Ctrl-C: cancelled, and the
    // loop woken from a wait that may have no end.
    static void stop_translation() {
        State &s = state();
        if (!s.translator) {
            return;
        }
        py::object task = py::getattr(s.translator, "task", py::none());
        if (task.is_none() || zrt::truthy(task.attr("done")())) {
            return;
        }
        task.attr("cancel")();
        // The signal was taken between two of the loop's waits, and the
        // next would not end for the cancellation: the loop's port wakes it.
        // A closed port: nothing runs the task any more anyway.
        zrt::Completion wake = [] {};
        zrt::post_to(*s.port, wake);
    }

    py::list previous_;
};

// The command ends with the translation task, whatever the conversion
// awaits. False when a stop signal cancelled it; a failure is reported with
// its reason.
bool wait_for_translation(const py::object &event_loop, const py::object &translator) {
    py::object task = py::getattr(translator, "task", py::none());
    if (task.is_none()) {
        return true;
    }
    StopSignals::stop_if_asked();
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
        // Cancelled once the output was in place: translated all the same,
        // as the work itself said by lowering its flag with no error. A task
        // cancelled before its first step said nothing, and may end the loop's
        // run with its own callbacks, which record the cancellation, still to
        // run: its `error` is then still the None its start set.
        if (!zrt::truthy(py::getattr(translator, "translating", py::bool_(true))) &&
            py::getattr(translator, "error", py::none()).is_none()) {
            return true;
        }
        if (StopSignals::first() != 0) {
            return false;
        }
        zrt::global("log").attr("error")("dataset translation was cancelled");
        record_outcome("failed");
        return true;
    }
    py::object failure = task.attr("exception")();
    if (!failure.is_none()) {
        py::object describe = zrt::global("describe");
        zrt::global("log").attr("error")(py::str("dataset translation failed: ") + py::str(describe(failure)));
        record_outcome("failed");
    }
    return true;
}

// A KeyboardInterrupt raised by code while the conversion runs on worker
// threads leaves its task pending. Cancelled and run to its end, the task
// stops the workers and removes what it wrote, or hands it to a helper and
// names it.
void finish_interrupted_translation(const py::object &translator) {
    py::object task = py::getattr(translator, "task", py::none());
    if (task.is_none()) {
        return;
    }
    if (!zrt::truthy(task.attr("done")())) {
        task.attr("cancel")();
        py::list tasks;
        tasks.append(task);
        zrt::global("asyncio").attr("get_event_loop")().attr("run_until_complete")(
            zrt::global("asyncio").attr("wait")(tasks));
    }
    // An interrupt raised inside the conversion stays with its task too;
    // taking it from there keeps the event loop from reporting it later.
    if (!zrt::truthy(task.attr("cancelled")())) {
        task.attr("exception")();
    }
}

void report_cancelled_translation() {
    print_line();
    zrt::global("log").attr("info")("dataset translation cancelled");
    record_outcome("cancelled");
}

} // namespace

void connect(py::object args) { machine_setup_controller().attr("connect")(args); }

void unregister(py::object args) { machine_setup_controller().attr("unregister")(args); }

void translate(py::object args) {
    py::object translator;
    py::object event_loop;
    try {
        py::module_ dataset_setup_controller = zrt::global("dataset_setup_controller");
        dataset_setup_controller.attr("check_output_folder")(args.attr("input"), args.attr("output"));
        translator = dataset_setup_controller.attr("DatasetTranslator")("args"_a = args, "from_cli"_a = true);
        event_loop = zrt::global("asyncio").attr("get_event_loop")();
    } catch (py::error_already_set &err) {
        if (!is_keyboard_interrupt(err)) {
            throw;
        }
        // A Ctrl-C while the translation is being set up: nothing of it
        // exists yet.
        report_cancelled_translation();
        return;
    }
    StopSignals stop_signals(event_loop, translator);
    try {
        event_loop.attr("run_until_complete")(translator.attr("translate")());
        if (wait_for_translation(event_loop, translator)) {
            return;
        }
    } catch (py::error_already_set &err) {
        if (!is_keyboard_interrupt(err)) {
            throw;
        }
        finish_interrupted_translation(translator);
    }
    report_cancelled_translation();
    if (int number = StopSignals::first()) {
        zrt::global("outcome").attr("status") = 128 + number;
    }
}

} // namespace zimra_cli
